#pragma once
// CURVE for the control plane's sockets, from CZMQ certificate files: "<name>.cert" holds the public key
// and the metadata, "<name>.cert_secret" beside it the secret key as well. Every client socket of the
// framework (requester, responder, ping tests, the router's executor) and the router's two server sockets
// are set up here, so they all read the files alike. Secret keys are never logged.

#include <string>

namespace veltor::cplane {

// The router endpoints a domain certificate names in its metadata; an entry the certificate lacks is empty.
struct DomainEndpoints {
  std::string frontend;
  std::string backend;
  std::string frontendBackup;
  std::string backendBackup;
  // The domain has a backup router pair.
  bool HaConfigured() const { return !frontendBackup.empty(); }
};

// False when the certificate cannot be loaded (out left unchanged).
bool ReadDomainEndpoints(const std::string& domainCertFile, DomainEndpoints& out);

// One metadata entry of a certificate file; false when the file cannot be loaded. A missing entry gives "".
bool ReadCertMeta(const std::string& certFile, const char* key, std::string& value);

enum class CurveSetup { kApplied, kNodeCertUnloadable, kNodeSecretUnloadable, kDomainCertUnloadable };

// Client side: the node certificate's key pair on the socket, and the domain certificate's public key as
// the server key. Sets nothing unless both certificates load. The socket is a raw libzmq socket.
CurveSetup ApplyClientCurve(void* socket, const std::string& nodeCertFile, const std::string& domainCertFile);

// ApplyClientCurve with the framework's log lines: on failure "<errorPrefix>Error loading client CURVE
// certificate from <file>", the file the key could not be read from (the node certificate, its "_secret" file,
// or the domain certificate), on success "<infoPrefix>Applied CURVE Certificate <node certificate> endpoint =
// <endpoint>". True when applied.
bool SecureClientSocket(void* socket, const std::string& nodeCertFile, const std::string& domainCertFile,
                        const std::string& errorPrefix, const std::string& infoPrefix, const std::string& endpoint);

// Server side: the certificate's key pair (its "_secret" file needed) and the CURVE server role. False, with
// nothing set, when the certificate or its secret key cannot be loaded.
bool ApplyServerCurve(void* socket, const std::string& serverCertFile);

}  // namespace veltor::cplane
