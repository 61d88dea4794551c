// Frames over the service socket: whole frames both ways, the peer's credentials from the
// kernel, a time-out before a frame, and a closed or oversized frame ending the exchange.
#include "compat/xpc/xpc.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

namespace {

class XpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string folder = (std::filesystem::temp_directory_path() / "xpcU.XXXXXX").string();
    folder_ = ::mkdtemp(folder.data());
    path_ = folder_ + "/t.sock";
    ASSERT_TRUE(listener_.listenAt(path_));
  }
  void TearDown() override {
    listener_.close();
    std::filesystem::remove_all(folder_);
  }
  std::string folder_, path_;
  compat::xpc::Listener listener_;
};

TEST_F(XpcTest, FramesAndPeerCredentials) {
  const int client = compat::xpc::connectTo(path_);
  ASSERT_GE(client, 0);
  const int server = listener_.accept(1000);
  ASSERT_GE(server, 0);
  compat::xpc::PeerCredentials peer;
  ASSERT_TRUE(compat::xpc::peerCredentials(server, peer));
  EXPECT_EQ(peer.pid, ::getpid());
  EXPECT_EQ(peer.uid, ::getuid());

  std::string body;
  EXPECT_EQ(compat::xpc::receiveFrame(server, body, 10), compat::xpc::Receive::kTimedOut);
  const std::string big(200000, 'x');
  std::thread writer([&] {
    EXPECT_TRUE(compat::xpc::sendFrame(client, ""));
    EXPECT_TRUE(compat::xpc::sendFrame(client, big));
  });
  EXPECT_EQ(compat::xpc::receiveFrame(server, body, 1000), compat::xpc::Receive::kFrame);
  EXPECT_EQ(body, "");
  EXPECT_EQ(compat::xpc::receiveFrame(server, body, 1000), compat::xpc::Receive::kFrame);
  EXPECT_EQ(body, big);
  writer.join();

  // A length beyond the limit is never allocated; the exchange ends.
  const unsigned char huge[4] = {0xff, 0xff, 0xff, 0x7f};
  ASSERT_EQ(::write(client, huge, 4), 4);
  EXPECT_EQ(compat::xpc::receiveFrame(server, body, 1000), compat::xpc::Receive::kClosed);
  ::close(client);
  EXPECT_EQ(compat::xpc::receiveFrame(server, body, 1000), compat::xpc::Receive::kClosed);
  ::close(server);
}

// A frame that begins and then stalls ends the exchange when its deadline passes, however
// little the sender trickles.
TEST_F(XpcTest, UnfinishedFrameEndsAtItsDeadline) {
  const int client = compat::xpc::connectTo(path_);
  ASSERT_GE(client, 0);
  const int server = listener_.accept(1000);
  ASSERT_GE(server, 0);
  const unsigned char header[4] = {10, 0, 0, 0};
  ASSERT_EQ(::write(client, header, 4), 4);
  ASSERT_EQ(::write(client, "abc", 3), 3);
  std::string body;
  EXPECT_EQ(compat::xpc::receiveFrame(server, body, 1000, 100), compat::xpc::Receive::kClosed);
  // A whole frame within the deadline is read as before.
  const int client2 = compat::xpc::connectTo(path_);
  const int server2 = listener_.accept(1000);
  ASSERT_GE(server2, 0);
  ASSERT_TRUE(compat::xpc::sendFrame(client2, "whole"));
  EXPECT_EQ(compat::xpc::receiveFrame(server2, body, 1000, 1000), compat::xpc::Receive::kFrame);
  EXPECT_EQ(body, "whole");
  for (int fd : {client, server, client2, server2}) ::close(fd);
}

TEST_F(XpcTest, ListenerReplacesOnlyAStaleSocket) {
  listener_.close();
  EXPECT_EQ(compat::xpc::connectTo(path_), -1);
  const std::string file = folder_ + "/plain";
  ::close(::creat(file.c_str(), 0600));
  compat::xpc::Listener other;
  EXPECT_FALSE(other.listenAt(file));  // a file that is not a socket stays
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
  EXPECT_TRUE(other.listenAt(path_));
  EXPECT_TRUE(other.listenAt(path_));  // its own socket file is replaced
}

// The socket's missing folders are made 0755 (less the umask); the socket is open to all and,
// at the end, removed from the folder it was made in even when another one stands at that
// folder's name by then.
TEST_F(XpcTest, ListenerKeepsToTheFolderItMade) {
  namespace fs = std::filesystem;
  const std::string run = folder_ + "/var/run";
  compat::xpc::Listener service;
  ASSERT_TRUE(service.listenAt(run + "/svc.sock"));
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  for (const std::string& made : {folder_ + "/var", run}) {
    ASSERT_EQ(::lstat(made.c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_mode & 07777, 0755u & ~mask) << made;
  }
  ASSERT_EQ(::lstat((run + "/svc.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  fs::rename(run, folder_ + "/var/moved");
  fs::create_directory(run);
  ::close(::creat((run + "/svc.sock").c_str(), 0600));
  service.close();
  EXPECT_TRUE(fs::is_regular_file(run + "/svc.sock"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder_ + "/var/moved/svc.sock")));

  // Something that is not a folder on the way makes nothing.
  ::close(::creat((folder_ + "/file").c_str(), 0600));
  EXPECT_FALSE(service.listenAt(folder_ + "/file/svc.sock"));
}

}  // namespace
