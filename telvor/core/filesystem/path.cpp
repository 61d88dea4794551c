/*
 * Wraps a boost::filesystem::path behind impl_. A moved-from Path has a null impl_, which impl()
 * reads as an empty path and mutableImpl() refills on the next append. Every query looks the entry
 * up through lookedUp, which asks compat::nolinks::status rather than Boost. Each query also runs
 * inside guarded, so a thrown filesystem_error becomes a logged line and the query's fallback
 * value.
 */
#include "telvor/core/filesystem/path.h"

#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <optional>

#include "compat/platform/no_links.h"
#include "telvor/core/filesystem/guarded.h"

namespace telvor {

struct Path::Impl {
  boost::filesystem::path path;
};

namespace {

// Runs a query; a failure is logged as "<what> threw exception: <reason>".
template <class T, class Query>
T guarded(const char* what, const char* function, T fallback, Query&& query) {
  // `what` names the query in the log prefix and `function` is the member reported, e.g.
  // "is_directory threw exception: ..." from isDirectory.
  return fs::detail::guarded(function, std::string(what) + " threw exception: ", fallback, query);
}

// The status of `path` (a link followed), looked up as the platform layer looks it up, so a root
// process sees a user's place only as that user. A missing entry answers nothing; any other
// failure throws as the library's own queries do.
std::optional<struct stat> lookedUp(const boost::filesystem::path& path) {
  struct stat status {};
  if (compat::nolinks::status(path.string(), status)) return status;
  // ENOTDIR means a file stands on the way, as in "a.txt/b" where a.txt is a file. It is treated
  // as a missing entry, so exists answers false without a log line.
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  // Any other errno is thrown, so guarded logs it and the query answers its fallback.
  throw boost::filesystem::filesystem_error("status", path,
                                            boost::system::error_code(errno, boost::system::system_category()));
}

}  // namespace

const Path::Impl& Path::impl() const {
  // One shared empty Impl lets the const members of a moved-from Path answer as for an empty path
  // without allocating.
  static const Impl kEmpty;
  return impl_ ? *impl_ : kEmpty;
}

Path::Impl& Path::mutableImpl() {
  // Appending to a moved-from Path starts from an empty path instead of dereferencing null.
  if (!impl_) impl_ = std::make_unique<Impl>();
  return *impl_;
}

Path::Path() : impl_(std::make_unique<Impl>()) {}
Path::Path(std::string path) : impl_(std::make_unique<Impl>(Impl{boost::filesystem::path(std::move(path))})) {}
// A null pointer gives an empty path, since building a std::string from null is undefined.
Path::Path(const char* path) : Path(std::string(path ? path : "")) {}
// A deep copy: copies never share an Impl, so appending to one leaves the other as it was.
Path::Path(const Path& other) : impl_(std::make_unique<Impl>(Impl{other.impl().path})) {}
Path::Path(Path&& other) noexcept = default;
Path& Path::operator=(const Path& other) {
  // The source is read through impl(), so assigning from a moved-from Path yields an empty path.
  if (this != &other) impl_ = std::make_unique<Impl>(Impl{other.impl().path});
  return *this;
}
Path& Path::operator=(Path&& other) noexcept = default;
Path::~Path() = default;

std::string Path::toString() const { return impl().path.string(); }
std::string Path::filename() const { return impl().path.filename().string(); }
// Boost's parent_path: "/a/b" gives "/a", and a bare "b" gives "".
Path Path::parentPath() const { return Path(impl().path.parent_path().string()); }

Path& Path::operator/=(const std::string& component) {
  mutableImpl().path /= component;
  return *this;
}

Path Path::operator/(const std::string& component) const {
  Path result(*this);
  result /= component;
  return result;
}

Path Path::operator/(const char* component) const { return *this / std::string(component ? component : ""); }

Path& Path::operator+=(const std::string& text) {
  mutableImpl().path += text;
  return *this;
}

Path Path::operator+(const std::string& text) const {
  Path result(*this);
  result += text;
  return result;
}

bool Path::operator==(const Path& other) const { return impl().path == other.impl().path; }

bool Path::exists() const {
  return guarded("exists", "exists", false, [&] { return lookedUp(impl().path).has_value(); });
}

bool Path::isDirectory() const {
  return guarded("is_directory", "isDirectory", false, [&] {
    const auto status = lookedUp(impl().path);
    return status && S_ISDIR(status->st_mode);
  });
}

bool Path::isRegularFile() const {
  return guarded("is_regular_file", "isRegularFile", false,
                 [&] {
                   const auto status = lookedUp(impl().path);
                   return status && S_ISREG(status->st_mode);
                 });
}

int64_t Path::getFileSize() const {
  return guarded("file_size", "getFileSize", int64_t{-1},
                 [&] {
                   const auto status = lookedUp(impl().path);
                   // A folder is reported as EISDIR, and a missing entry or any other non-regular
                   // kind as ENOENT. Both are logged and answer -1.
                   if (!status || !S_ISREG(status->st_mode))
                     throw boost::filesystem::filesystem_error(
                         "file_size", impl().path,
                         boost::system::error_code(status && S_ISDIR(status->st_mode) ? EISDIR : ENOENT,
                                                   boost::system::system_category()));
                   return static_cast<int64_t>(status->st_size);
                 });
}

int64_t Path::getModTime() const {
  return guarded("last_write_time", "getModTime", int64_t{0},
                 [&] {
                   // Through the same look-up as the other queries, so a root process sees the
                   // user's log folder as the user does.
                   const auto status = lookedUp(impl().path);
                   // A missing entry is thrown rather than answered, so it is logged and answers
                   // 0.
                   if (!status)
                     throw boost::filesystem::filesystem_error(
                         "last_write_time", impl().path,
                         boost::system::error_code(ENOENT, boost::system::system_category()));
                   // Whole seconds only; any sub-second part of the time is dropped.
                   return static_cast<int64_t>(status->st_mtime);
                 });
}

}  // namespace telvor
