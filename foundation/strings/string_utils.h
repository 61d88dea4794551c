// The installer's static text helpers: number <-> text conversions, GUIDs, URL
// percent-encoding, split/join/replace, case, dotted versions, gunzip, query strings and
// parameter lists of URLs, and a few single-purpose builders. Texts are byte strings
// (UTF-8 where they hold characters). No helper throws for bad input.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct OSVersion;

// Five signed parts of a dotted version, first part most significant.
struct VersionRecord {
  int64_t parts[5] = {0, 0, 0, 0, 0};
};

// Query and parameter-list items, ordered by byte-wise key comparison.
using ParameterMap = std::map<std::string, std::string>;

// The server of a URL as StringUtils::parseHostAndPort finds it.
struct UrlRecord {
  std::string host;
  int port = 0;
};

class StringUtils {
 public:
  StringUtils() = delete;

  // ---- Conversions into text ("bool" forms write out and always return true) ----

  static bool copyString(const std::string& in, std::string& out);
  static bool assignString(const std::string& in, std::string& out);
  // "%d".
  static bool intToString(int32_t value, std::string& out);
  // "%lld".
  static bool int64ToString(int64_t value, std::string& out);
  // "%f" (six decimals).
  static bool doubleToString(double value, std::string& out);
  // "%d".
  static std::string toString(int32_t value);
  static std::string toStringInt32(int32_t value);
  // "%ld".
  static std::string toStringLong(int64_t value);
  static std::string toStringCopy(const std::string& text);
  static std::string copyToString(const std::string& text);

  // ---- Conversions from text ----

  // atoi: leading blanks skipped, optional sign, stops at the first non-digit; 0 when no number.
  static int32_t stringToInt(const std::string& text);
  static int32_t parseInt(const std::string& text);
  // atoll.
  static int64_t stringToInt64(const std::string& text);
  // Hexadecimal when the text starts with "0x"/"0X" at its first byte, else decimal; reads
  // as a stream extraction does (stops at the first byte that does not fit); 0 when empty
  // or when no number can be read.
  static int64_t parseNumber(const std::string& text);

  // ---- Case, GUIDs, errors ----

  // A copy with tolower / toupper applied to every byte.
  static std::string toLower(const std::string& text);
  static std::string toUpper(const std::string& text);
  // A new random (version 4) UUID as 36 upper-case characters, 8-4-4-4-12. Always true.
  static bool createGUID(std::string& out);
  // True for text in the 8-4-4-4-12 hexadecimal form of a GUID (either case).
  static bool isGUID(const std::string& text);
  // "Error <n> <C library text>"; -1 stands for the thread's current errno.
  static std::string getErrorText(int errorNumber);

  // ---- URL percent-encoding (UTF-8) ----

  // Escapes every character that may not stand in a URL and each of ":/?#[]@$&+,;= ";
  // unreserved characters (letters, digits, "-._~") and "!'()*" stay. False, text
  // unchanged, when the text is not valid UTF-8.
  static bool urlEncode(std::string& text);
  // Replaces every "%" + two hex digits by its byte ("+" stays "+"). True for an empty text;
  // false, text unchanged, when the result is not valid UTF-8.
  static bool urlDecodeInPlace(std::string& text);
  // As urlDecodeInPlace, from a C text (null fails) into out.
  static bool urlDecode(const char* text, std::string& out);

  // ---- Split, join, replace ----

  // Clears out, then cuts text at every occurrence of delimiter keeping empty pieces
  // (",a,,b," gives 5). An empty text gives no piece; an empty delimiter gives the whole
  // text as one piece. Returns the number of pieces.
  static int split(std::vector<std::string>& out, const std::string& text, const std::string& delimiter);
  // The pieces with separator between neighbours; "" for an empty list.
  static std::string join(const std::vector<std::string>& pieces, const std::string& separator);
  // Replaces every occurrence left to right, never rescanning inserted text. An empty
  // search leaves the text unchanged.
  static void replaceAll(std::string& text, const std::string& search, const std::string& replacement);

  // ---- Versions ----

  // Part i = atoi(piece i) for the first five "."-pieces; parts beyond the number of pieces
  // keep their values. Always true.
  static bool parseVersion(const std::string& text, VersionRecord& record);
  // -1, 0 or 1 comparing the five parts in order.
  static int compareVersionTriples(const VersionRecord& a, const VersionRecord& b);
  // One number per "."-piece, each read by parseNumber; empty for an empty text.
  static std::vector<int64_t> splitVersion(const std::string& text);
  // -1, 0 or 1: element by element over the shorter list, then the longer list is greater
  // ("1.2" < "1.2.0").
  static int compareVersionStrings(const std::string& a, const std::string& b);
  // -1, 0 or 1 comparing major, minor, then patch.
  static int compareVersions(const OSVersion& a, const OSVersion& b);

  // ---- Compression ----

  // Inflates a gzip stream. True only when the stream ends properly (output = the inflated
  // bytes); an empty input gives true and an empty output. False for corrupt or truncated
  // data, for inputs of 4 GiB or more and for output that would pass maxOutput bytes (then
  // *overBound, when given, is set; it is cleared otherwise).
  static bool gunzipString(const std::string& input, std::string& output, size_t maxOutput = SIZE_MAX,
                           bool* overBound = nullptr);

  // ---- Query strings and parameter lists ----

  // Sets map[key] = value for each "key=value" item after the first "?" (a later duplicate
  // wins; no decoding). False for an empty text; true and map untouched without "?".
  static bool parseQueryString(const std::string& url, ParameterMap& map);
  // Cuts at the first "="; false, outputs untouched, without "=".
  static bool splitKeyValue(const std::string& text, std::string& key, std::string& value);
  // Reads the items of a secure web address's parameter list (first 8 characters dropped,
  // "%20" made blanks); an earlier duplicate wins. False when nothing is left to read.
  static bool parseParameterList(const std::string& text, ParameterMap& map);
  // Appends each parameter in key order ("?" first when the query has no item yet, else
  // "&"), unencoded, keeping a "#" fragment at the end.
  static std::string appendQueryParameters(const std::string& url, const ParameterMap& parameters);

  // ---- Builders ----

  // Fills record's host and port: an explicit port is used for every scheme; otherwise
  // 443 for "https" and 80 for anything else. Always true.
  static bool parseHostAndPort(const std::string& url, UrlRecord& record);
  // prefix + "/6.5.0.348/Mac", then "-<major>.<minor>" when the OS version is known.
  static std::string buildClientIdString(const std::string& prefix);
  // list = key + ":" + value, then "," + the old list when it was not empty.
  static void appendCommaSeparatedInt(const std::string& key, int32_t value, std::string& list);
};
