// The process-wide default of where TLS finds its certificate authorities.
#include <cstdlib>

#include "updater/updater.hpp"

namespace orvia::updater {
namespace {

constexpr const char* kDefaultCertFile = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kDefaultCertDir = "/etc/ssl/certs";

}  // namespace

void set_default_cert_environment() {
  ::setenv("SSL_CERT_FILE", kDefaultCertFile, 0);
  ::setenv("SSL_CERT_DIR", kDefaultCertDir, 0);
}

}  // namespace orvia::updater
