#include "foundation/net/stream_error.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

namespace {

int32_t tlsStatus(long verifyResult, int curlCode) {
  switch (verifyResult) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return kTlsCertExpired;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      return kTlsNoRootCert;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return kTlsUnknownRootCert;
    case X509_V_OK:
      // The chain was fine, so the name check refused the peer.
      return curlCode == CURLE_PEER_FAILED_VERIFICATION ? kTlsHostNameMismatch : curlCode;
    default:
      return static_cast<int32_t>(verifyResult);
  }
}

}  // namespace

bool isTlsCurlError(int curlCode) {
  switch (curlCode) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

TransferOutcome classifyTransfer(int curlCode, long verifyResult, long osErrno, StreamError& error) {
  error = {};
  if (isTlsCurlError(curlCode)) {
    error = {kStreamErrorDomainSSL, tlsStatus(verifyResult, curlCode)};
    return TransferOutcome::StreamFailed;
  }
  switch (curlCode) {
    case CURLE_OK:
      return TransferOutcome::Completed;
    case CURLE_OPERATION_TIMEDOUT:
      return TransferOutcome::TimedOut;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_FAILED_INIT:
    case CURLE_URL_MALFORMAT:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_WRITE_ERROR:
      return TransferOutcome::NotCreated;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      error = {kStreamErrorDomainNetDB, curlCode};
      break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      error = {kStreamErrorDomainPOSIX, static_cast<int32_t>(osErrno ? osErrno : curlCode)};
      break;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP_RETURNED_ERROR:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_PROXY:
      error = {kStreamErrorDomainHTTP, curlCode};
      break;
    default:
      error = {kStreamErrorDomainCustom, curlCode};
      break;
  }
  return TransferOutcome::StreamFailed;
}

int resultForStreamError(const StreamError& error) {
  switch (error.domain) {
    case kStreamErrorDomainPOSIX:
    case kStreamErrorDomainMacOSStatus:
    case kStreamErrorDomainMach:
      return 65;
    case kStreamErrorDomainNetDB:
      return 66;
    case kStreamErrorDomainNetServices:
      return 67;
    case kStreamErrorDomainHTTP:
      return 68;
    case kStreamErrorDomainSystemConfiguration:
      return 69;
    case kStreamErrorDomainSSL:
      if (error.code == kTlsCertExpired || error.code == kTlsNoRootCert || error.code == kTlsUnknownRootCert)
        return -9715 - error.code;
      return 70;
    default:
      return 70;
  }
}
