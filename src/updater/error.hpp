#pragma once
// The updater's one error type: a kind, the text it carries, and a fixed
// display text per kind.
#include <string>
#include <string_view>
#include <vector>

namespace orvia::updater {

// Grouped by the phase that raises them, in the order an update goes
// through: settings, feed (the check), download, verify, install; then the
// kinds any phase may raise. Page script gets the display texts, and may
// match them, so every kind keeps its text. A kind marked "never raised" is
// not returned by this program; it stays so that the set of kinds, and of
// the texts a script may look for, is the whole one, and says why it cannot
// happen here.
enum class ErrorKind {
  // Settings: reading the settings block and building the updater.
  Json,                  // a malformed settings block; also a manifest that cannot be read
  InsecureEndpoint,      // an endpoint without https, unless insecure transport is allowed
  NoEndpoints,           // neither the settings nor the builder name an endpoint
  HttpRequestBuild,      // a header given to the builder has an invalid name or value
  UnsupportedProcessor,  // a processor with no name for target keys; never on those built for
  UnsupportedSystem,     // never raised: the system is always "linux" here

  // Feed: expanding the endpoints, fetching the manifest, choosing the release.
  UrlSyntax,             // an endpoint that does not parse once its placeholders are filled
  HttpClient,            // the client fails to build or the transfer fails; also downloads
  NoUsableRelease,       // no endpoint gave a manifest
  PlatformEntryMissing,  // a custom target missing from the manifest's platforms
  NoPlatformEntry,       // none of this system's target keys in the manifest's platforms
  DateFormatFailed,      // never raised: the manifest's date is only read, never formatted

  // Download: fetching the release file.
  RequestFailed,   // a status outside 2xx
  BadHeaderName,   // a header given by page script to the download command
  BadHeaderValue,  // likewise

  // Verify: the minisign signature of the downloaded bytes.
  SignatureCheck,  // the verifier's text
  Base64Decode,    // the signature or the public key is not base64
  SignatureText,   // the decoded signature is not text

  // Install: putting the verified bytes in place of the running copy.
  UnknownPackageFormat,  // bytes that are not what this copy can install, or an unreadable package
  PackageNotNewer,       // a package whose own version would not move the copy forward
  PackageChanged,        // the copy root made of the package is not the verified bytes
  VersionSyntax,         // the running version, checked against a package's, does not parse
  TempDirCreateFailed,   // no temporary location took the package
  TempDirOnOtherMount,   // no temporary location on the AppImage's file system
  ArchiveLacksBinary,    // a .tar.gz without a *.AppImage regular file
  InstallCommandFailed,  // the package tool failed, or no way of elevation worked
  ElevationRefused,      // never raised: a refused or cancelled prompt tries the next way
  DebianPackageFailed,   // never raised: every package tool failure is InstallCommandFailed
  NoExtractDirectory,    // never raised: TMPDIR, else /tmp, is always there to try

  // Any phase.
  Io,          // the operating system's text
  ShellError,  // a script command names a resource that is not there
};

// The kind's name as written in code ("NoEndpoints", ...), for tests and logs.
std::string_view kind_name(ErrorKind kind);

class UpdaterError {
 public:
  // `detail` is the carried text: the wrapped component's message for Io,
  // VersionSyntax, Json, UrlSyntax, HttpClient, SignatureCheck, Base64Decode,
  // HttpRequestBuild, BadHeaderValue, BadHeaderName, ShellError; the platform
  // key for PlatformEntryMissing; the message for RequestFailed; the base64
  // text for SignatureText. Ignored by the kinds with a fixed text.
  explicit UpdaterError(ErrorKind kind, std::string detail = {});

  // Named constructors, one per kind that carries data.
  static UpdaterError no_endpoints() { return UpdaterError(ErrorKind::NoEndpoints); }
  static UpdaterError io(std::string text) { return UpdaterError(ErrorKind::Io, std::move(text)); }
  static UpdaterError version_syntax(std::string text) {
    return UpdaterError(ErrorKind::VersionSyntax, std::move(text));
  }
  static UpdaterError json(std::string text) {
    return UpdaterError(ErrorKind::Json, std::move(text));
  }
  static UpdaterError no_usable_release() { return UpdaterError(ErrorKind::NoUsableRelease); }
  static UpdaterError url_syntax(std::string text) {
    return UpdaterError(ErrorKind::UrlSyntax, std::move(text));
  }
  static UpdaterError http_client(std::string text) {
    return UpdaterError(ErrorKind::HttpClient, std::move(text));
  }
  static UpdaterError platform_entry_missing(std::string key) {
    return UpdaterError(ErrorKind::PlatformEntryMissing, std::move(key));
  }
  // `keys`: every target key tried, in order.
  static UpdaterError no_platform_entry(std::vector<std::string> keys);
  // `message`: e.g. "Download request failed with status: 404 Not Found".
  static UpdaterError request_failed(std::string message) {
    return UpdaterError(ErrorKind::RequestFailed, std::move(message));
  }
  static UpdaterError signature_check(std::string text) {
    return UpdaterError(ErrorKind::SignatureCheck, std::move(text));
  }
  static UpdaterError base64_decode(std::string text) {
    return UpdaterError(ErrorKind::Base64Decode, std::move(text));
  }
  // `base64_text`: the base64 text whose decoded bytes were not UTF-8.
  static UpdaterError signature_text(std::string base64_text) {
    return UpdaterError(ErrorKind::SignatureText, std::move(base64_text));
  }
  static UpdaterError http_request_build(std::string text) {
    return UpdaterError(ErrorKind::HttpRequestBuild, std::move(text));
  }
  static UpdaterError bad_header_value(std::string text) {
    return UpdaterError(ErrorKind::BadHeaderValue, std::move(text));
  }
  static UpdaterError bad_header_name(std::string text) {
    return UpdaterError(ErrorKind::BadHeaderName, std::move(text));
  }
  static UpdaterError insecure_endpoint() { return UpdaterError(ErrorKind::InsecureEndpoint); }
  static UpdaterError shell_error(std::string text) {
    return UpdaterError(ErrorKind::ShellError, std::move(text));
  }

  // A package whose own version would not move the running copy forward.
  // The package root was handed differs from the verified bytes (it was
  // replaced while the rights prompt was open): nothing was installed.
  static UpdaterError package_changed();
  static UpdaterError package_not_newer(const std::string& package_version,
                                        const std::string& running_version);

  ErrorKind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // NoPlatformEntry only: the keys tried.
  const std::vector<std::string>& keys() const { return keys_; }

  // The display text of the kind, with the carried value in place.
  std::string to_string() const;
  std::string display() const { return to_string(); }

  friend bool operator==(const UpdaterError&, const UpdaterError&) = default;

 private:
  ErrorKind kind_;
  std::string detail_;
  std::vector<std::string> keys_;
};

}  // namespace orvia::updater
