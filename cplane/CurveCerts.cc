/*
 * Loads CZMQ certificates for the length of one call, either to copy out metadata or to put CURVE
 * keys on a socket. Each function owns its certificates through a smart pointer, so early returns
 * free them too. The setup functions check all they need before they touch the socket, and a
 * refused setup therefore leaves it as it was. libzmq applies such options to later binds and
 * connects, so these calls belong before either.
 */
#include "cplane/CurveCerts.h"

#include <czmq.h>

#include <memory>

#include "common/VeltLogger.h"

namespace veltor::cplane {

namespace {

// zcert_destroy wants the address of the pointer so that it can null it; here it nulls only the
// local copy.
struct CertDeleter {
  void operator()(zcert_t* cert) const { zcert_destroy(&cert); }
};
using CertPtr = std::unique_ptr<zcert_t, CertDeleter>;

// An empty path gives null without calling the loader, so callers see it as a certificate that did
// not load.
CertPtr Load(const std::string& path) { return CertPtr(path.empty() ? nullptr : zcert_load(path.c_str())); }

// The value belongs to the certificate, so it is copied before the certificate is destroyed.
std::string Meta(zcert_t* cert, const char* key) {
  const char* value = zcert_meta(cert, key);
  return value != nullptr ? value : "";
}

// zcert_load leaves the secret key all zero when the "_secret" file is absent.
bool HasSecret(zcert_t* cert) {
  const byte* key = zcert_secret_key(cert);
  for (int i = 0; i < 32; ++i)
    if (key[i] != 0) return true;
  return false;
}

}  // namespace

bool ReadDomainEndpoints(const std::string& domainCertFile, DomainEndpoints& out) {
  CertPtr cert = Load(domainCertFile);
  if (!cert) return false;
  out.frontend = Meta(cert.get(), "domain-frontend");
  out.backend = Meta(cert.get(), "domain-backend");
  out.frontendBackup = Meta(cert.get(), "domain-frontend-backup-ha");
  out.backendBackup = Meta(cert.get(), "domain-backend-backup-ha");
  return true;
}

bool ReadCertMeta(const std::string& certFile, const char* key, std::string& value) {
  CertPtr cert = Load(certFile);
  if (!cert) return false;
  value = Meta(cert.get(), key);
  return true;
}

// The checks run in the order node certificate, node secret, domain certificate, so with several
// problems the result names the first.
CurveSetup ApplyClientCurve(void* socket, const std::string& nodeCertFile, const std::string& domainCertFile) {
  CertPtr node = Load(nodeCertFile);
  if (!node) return CurveSetup::kNodeCertUnloadable;
  // The public file alone loads: its secret key stays zero when the "_secret" file cannot be read.
  if (!HasSecret(node.get())) return CurveSetup::kNodeSecretUnloadable;
  CertPtr domain = Load(domainCertFile);
  if (!domain) return CurveSetup::kDomainCertUnloadable;
  zcert_apply(node.get(), socket);
  // Only the domain certificate's public half is used, so its "_secret" file is not needed on a
  // client.
  zsock_set_curve_serverkey(socket, zcert_public_txt(domain.get()));
  return CurveSetup::kApplied;
}

bool SecureClientSocket(void* socket, const std::string& nodeCertFile, const std::string& domainCertFile,
                        const std::string& errorPrefix, const std::string& infoPrefix, const std::string& endpoint) {
  switch (ApplyClientCurve(socket, nodeCertFile, domainCertFile)) {
    case CurveSetup::kNodeCertUnloadable:
      VELTLOG(ERROR) << errorPrefix << "Error loading client CURVE certificate from " << nodeCertFile;
      return false;
    case CurveSetup::kNodeSecretUnloadable:
      VELTLOG(ERROR) << errorPrefix << "Error loading client CURVE certificate from " << nodeCertFile
                     << "_secret: no secret key could be read from it";
      return false;
    case CurveSetup::kDomainCertUnloadable:
      VELTLOG(ERROR) << errorPrefix << "Error loading domain CURVE certificate from " << domainCertFile;
      return false;
    case CurveSetup::kApplied: break;
  }
  VELTLOG(INFO) << infoPrefix << "Applied CURVE Certificate " << nodeCertFile << " endpoint = " << endpoint;
  return true;
}

bool ApplyServerCurve(void* socket, const std::string& serverCertFile) {
  CertPtr cert = Load(serverCertFile);
  if (!cert || !HasSecret(cert.get())) return false;
  zcert_apply(cert.get(), socket);
  // The key pair alone does not choose a side; this option makes the socket the CURVE server.
  zsock_set_curve_server(socket, 1);
  return true;
}

}  // namespace veltor::cplane
