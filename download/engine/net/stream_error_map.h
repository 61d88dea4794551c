// Transport failures of the engine's HTTP streams, told as a stream error (a domain and a
// code, numbered as the platform's streams number them), and how each transfer-library result
// becomes one.
#pragma once

#include <cstdint>
#include <string>

namespace zure {

// Domains of a stream error.
enum StreamErrorDomain : int32_t {
  STREAM_DOMAIN_NONE = 0,                   // no domain given
  STREAM_DOMAIN_CUSTOM = -1,                // the transfer library's own code
  STREAM_DOMAIN_POSIX = 1,                  // socket errors; codes as in StreamPosixCode
  STREAM_DOMAIN_MACOS_STATUS = 2,           // OS status codes
  STREAM_DOMAIN_SSL = 3,                    // TLS; codes as in StreamTlsCode
  STREAM_DOMAIN_HTTP = 4,                   // HTTP exchange; codes as in StreamHttpCode
  STREAM_DOMAIN_SOCKS = 5,                  // SOCKS proxy
  STREAM_DOMAIN_FTP = 6,                    // FTP
  STREAM_DOMAIN_WINSOCK = 7,                // WinSock
  STREAM_DOMAIN_NET_SERVICES = 10,          // service discovery
  STREAM_DOMAIN_MACH = 11,                  // kernel messaging
  STREAM_DOMAIN_NETDB = 12,                 // name resolution; 8 means the name is unknown
  STREAM_DOMAIN_SYSTEM_CONFIGURATION = 17,  // system network configuration
};

// Codes of the HTTP domain.
enum StreamHttpCode : int32_t {
  STREAM_HTTP_PARSE_FAILURE = -1,              // request or response not parseable
  STREAM_HTTP_REDIRECTION_LOOP = -2,           // too many redirections
  STREAM_HTTP_BAD_URL = -3,                    // the URL cannot be used
  STREAM_HTTP_CONNECTION_LOST = -4,            // the connection dropped mid-exchange
  STREAM_HTTP_AUTH_TYPE_UNSUPPORTED = -1000,   // the server's authentication scheme is not supported
  STREAM_HTTP_AUTH_BAD_USERNAME = -1001,       // the user name cannot be applied
  STREAM_HTTP_AUTH_BAD_PASSWORD = -1002,       // the password cannot be applied
  STREAM_HTTP_PROXY_CONNECT_FAILURE = -2094,   // the proxy refused or broke the tunnel
};

// Codes of the POSIX domain: the platform's errno numbers, which differ from Linux's.
enum StreamPosixCode : int32_t {
  STREAM_POSIX_NETWORK_UNREACHABLE = 51,
  STREAM_POSIX_NETWORK_RESET = 52,
  STREAM_POSIX_CONNECTION_ABORTED = 53,
  STREAM_POSIX_CONNECTION_RESET = 54,
  STREAM_POSIX_TIMED_OUT = 60,
  STREAM_POSIX_CONNECTION_REFUSED = 61,
  STREAM_POSIX_HOST_DOWN = 64,
  STREAM_POSIX_HOST_UNREACHABLE = 65,
};

// Code of the name-resolution domain for an unknown host name.
constexpr int32_t kStreamNetDbNoName = 8;

// Codes of the TLS domain that name a certificate failure.
enum StreamTlsCode : int32_t {
  STREAM_TLS_UNKNOWN_ROOT = -9812,     // the chain ends in a root nobody trusts
  STREAM_TLS_NO_ROOT = -9813,          // the chain cannot be completed to a root
  STREAM_TLS_CERT_EXPIRED = -9814,     // a certificate of the chain has expired
  STREAM_TLS_HOST_MISMATCH = -9843,    // the certificate is for another host
  STREAM_TLS_HANDSHAKE_FAILED = -9806, // any other TLS failure
};

struct StreamError {
  int32_t domain = STREAM_DOMAIN_NONE;
  int64_t code = 0;
};

// The stream error of a failed transfer: `curlCode` is the transfer library's result,
// `osErrno` the Linux errno of the socket failure and `verifyResult` the certificate check
// result (both 0 when unknown). CURLE_OK gives domain and code 0.
StreamError streamErrorFromCurl(int curlCode, long osErrno, long verifyResult);

// The POSIX-domain code of a Linux errno (the platform's number; other values unchanged).
int64_t streamPosixCodeFromErrno(int linuxErrno);

// The C library's text for a POSIX-domain code.
std::string streamPosixCodeText(int64_t code);

}  // namespace zure
