// What went wrong in an HTTP exchange below the HTTP level, told as a stream error (a domain
// and a code, as the platform's streams report them), and the connector result each gives.
#pragma once

#include <cstdint>

// Domains of a stream error.
enum StreamErrorDomain : int64_t {
  kStreamErrorDomainCustom = -1,               // none of the others (the code is the transfer library's)
  kStreamErrorDomainPOSIX = 1,                 // socket errors; the code is the errno
  kStreamErrorDomainMacOSStatus = 2,           // OS status codes
  kStreamErrorDomainSSL = 3,                   // TLS; the code is a TLS status (-9812 etc.)
  kStreamErrorDomainHTTP = 4,                  // malformed or refused HTTP exchange
  kStreamErrorDomainNetServices = 10,          // service discovery
  kStreamErrorDomainMach = 11,                 // kernel messaging
  kStreamErrorDomainNetDB = 12,                // name resolution
  kStreamErrorDomainSystemConfiguration = 17,  // system network configuration
};

// TLS status codes that have results of their own.
constexpr int32_t kTlsUnknownRootCert = -9812;  // the chain ends in a root nobody trusts
constexpr int32_t kTlsNoRootCert = -9813;       // the chain cannot be completed to a root
constexpr int32_t kTlsCertExpired = -9814;      // a certificate of the chain has expired
constexpr int32_t kTlsHostNameMismatch = -9843; // the certificate is for another host

// How a transfer ended below the HTTP level.
enum class TransferOutcome {
  Completed,      // the exchange ran to its end
  TimedOut,       // the time allowed ran out
  NotCreated,     // the request could not be built or was cancelled
  StreamFailed,   // a stream error (domain and code) ended it
};

struct StreamError {
  int64_t domain = 0;
  int32_t code = 0;
};

// True for the libcurl results that mean the TLS handshake or the peer's certificate failed.
bool isTlsCurlError(int curlCode);

// Classifies a libcurl result. verifyResult is the X.509 verification result of a TLS
// failure and osErrno the socket error, both 0 when unknown.
TransferOutcome classifyTransfer(int curlCode, long verifyResult, long osErrno, StreamError& error);

// The connector result for a stream error: 65 POSIX, OS status or Mach; 66 name
// resolution; 67 service discovery; 68 HTTP; 69 system configuration; 97/98/99 for the
// three certificate failures; 70 for anything else.
int resultForStreamError(const StreamError& error);
