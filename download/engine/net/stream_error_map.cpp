/*
 * Turns a curl result, with the socket errno and the OpenSSL verify result, into a domain-and-code
 * stream error, and converts Linux errno numbers to and from the POSIX-domain numbering.
 * streamErrorFromCurl sends TLS results to tlsCode, send and receive failures to socketFailure,
 * and connect failures through the errno table. Other results map to fixed HTTP, NETDB or POSIX
 * codes, and anything unlisted keeps its curl code in the custom domain.
 */
#include "download/engine/net/stream_error_map.h"

#include <cerrno>
#include <cstring>
#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include "foundation/net/stream_error.h"

namespace zure {
namespace {

// One Linux errno and the POSIX-domain number that stands for the same failure; both lookups below
// scan this table.
struct ErrnoPair {
  int linuxErrno;
  int64_t code;
};

// Socket errors whose numbers differ between Linux and the stream's numbering.
constexpr ErrnoPair kErrnoPairs[] = {
    {ENETUNREACH, STREAM_POSIX_NETWORK_UNREACHABLE}, {ENETRESET, STREAM_POSIX_NETWORK_RESET},
    {ECONNABORTED, STREAM_POSIX_CONNECTION_ABORTED}, {ECONNRESET, STREAM_POSIX_CONNECTION_RESET},
    {ETIMEDOUT, STREAM_POSIX_TIMED_OUT},             {ECONNREFUSED, STREAM_POSIX_CONNECTION_REFUSED},
    {EHOSTDOWN, STREAM_POSIX_HOST_DOWN},             {EHOSTUNREACH, STREAM_POSIX_HOST_UNREACHABLE},
};

// Certificate failures that the verify result names get their own codes; any other result, or
// none, is a generic handshake failure.
int64_t tlsCode(long verifyResult, int curlCode) {
  switch (verifyResult) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return STREAM_TLS_CERT_EXPIRED;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      return STREAM_TLS_NO_ROOT;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return STREAM_TLS_UNKNOWN_ROOT;
    case X509_V_OK:
      // The chain was accepted, so the name check refused the peer.
      return curlCode == CURLE_PEER_FAILED_VERIFICATION ? STREAM_TLS_HOST_MISMATCH : STREAM_TLS_HANDSHAKE_FAILED;
    default:
      return STREAM_TLS_HANDSHAKE_FAILED;
  }
}

// A socket failure after the exchange started: a time-out or refusal keeps its own meaning,
// anything else is a dropped connection.
StreamError socketFailure(long osErrno) {
  switch (osErrno) {
    case ETIMEDOUT:
    case ECONNREFUSED:
    case ENETUNREACH:
    case EHOSTUNREACH:
      // These four keep the POSIX domain, converted through the table; for example, ETIMEDOUT
      // becomes 60.
      return {STREAM_DOMAIN_POSIX, streamPosixCodeFromErrno(static_cast<int>(osErrno))};
    default:
      return {STREAM_DOMAIN_HTTP, STREAM_HTTP_CONNECTION_LOST};
  }
}

}  // namespace

int64_t streamPosixCodeFromErrno(int linuxErrno) {
  for (const auto& pair : kErrnoPairs)
    if (pair.linuxErrno == linuxErrno) return pair.code;
  // An errno missing from the table passes through as its Linux number.
  return linuxErrno;
}

std::string streamPosixCodeText(int64_t code) {
  int linuxErrno = static_cast<int>(code);
  for (const auto& pair : kErrnoPairs)
    if (pair.code == code) linuxErrno = pair.linuxErrno;
  return std::strerror(linuxErrno);
}

StreamError streamErrorFromCurl(int curlCode, long osErrno, long verifyResult) {
  // Checked before the switch, so TLS results never reach the cases below.
  if (isTlsCurlError(curlCode)) return {STREAM_DOMAIN_SSL, tlsCode(verifyResult, curlCode)};
  switch (curlCode) {
    case CURLE_OK:
      return {};
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {STREAM_DOMAIN_NETDB, kStreamNetDbNoName};
    case CURLE_COULDNT_CONNECT:
      return {STREAM_DOMAIN_POSIX,
              osErrno ? streamPosixCodeFromErrno(static_cast<int>(osErrno))
                      : static_cast<int64_t>(STREAM_POSIX_CONNECTION_REFUSED)};
    case CURLE_OPERATION_TIMEDOUT:
      return {STREAM_DOMAIN_POSIX, STREAM_POSIX_TIMED_OUT};
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return socketFailure(osErrno);
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return {STREAM_DOMAIN_HTTP, STREAM_HTTP_CONNECTION_LOST};
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_HTTP3:
      return {STREAM_DOMAIN_HTTP, STREAM_HTTP_PARSE_FAILURE};
    case CURLE_TOO_MANY_REDIRECTS:
      return {STREAM_DOMAIN_HTTP, STREAM_HTTP_REDIRECTION_LOOP};
    case CURLE_URL_MALFORMAT:
      return {STREAM_DOMAIN_HTTP, STREAM_HTTP_BAD_URL};
    case CURLE_PROXY:
      return {STREAM_DOMAIN_HTTP, STREAM_HTTP_PROXY_CONNECT_FAILURE};
    case CURLE_AUTH_ERROR:
    case CURLE_LOGIN_DENIED:
      return {STREAM_DOMAIN_HTTP, STREAM_HTTP_AUTH_TYPE_UNSUPPORTED};
    default:
      return {STREAM_DOMAIN_CUSTOM, curlCode};
  }
}

}  // namespace zure
