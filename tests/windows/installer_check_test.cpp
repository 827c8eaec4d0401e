// The update installer's trust decision: a valid signature is not enough, the signer must be the
// launcher's own publisher. The system's answers are given by the test: no file here is signed.
#include "platform/installer_check.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "platform/windows/installer_check.hpp"
#include "windows/win_test.hpp"
// After windows.h, which the lines above bring.
#include <softpub.h>
#include <wintrust.h>

namespace tolvane::platform {
namespace {

// The certificates stand for themselves as bytes; the thumbprint is their SHA-256 ("abc" is the
// digest's published test vector).
const std::vector<unsigned char> OURS{'a', 'b', 'c'};
const std::string OURS_SHA256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::vector<unsigned char> THEIRS{'x', 'y', 'z'};
const std::string THEIRS_SHA256 = "3608bca1e44ea6c4d268eb6db02260269892c0b42b86bbf1e77a6fa16c3c9282";

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(InstallerCheck, ThumbprintIsTheCertificatesSha256) {
  EXPECT_EQ(certificate_thumbprint(OURS), OURS_SHA256);
  EXPECT_EQ(certificate_thumbprint(THEIRS), THEIRS_SHA256);
  EXPECT_EQ(certificate_thumbprint({}), "");
}

TEST(InstallerCheck, OnlyAValidSignatureByTheLaunchersPublisherIsTrusted) {
  const std::string name = "TolvaneLauncher-update.exe";
  const std::string no_publisher = "this build of the launcher names no publisher to trust";
  const std::vector<std::string> ours = {OURS_SHA256};
  struct Case {
    const char* what;
    std::vector<std::string> publishers;
    InstallerSignature signature;
    bool trusted;
    std::string why;  // the reason; one ending in ": " is followed by the system's own text
    bool asked;       // whether the signature was read at all
  } cases[] = {
      {"signed by the publisher", ours, {ERROR_SUCCESS, OURS}, true, "", true},
      {"the publisher written in capitals", {upper(OURS_SHA256)}, {ERROR_SUCCESS, OURS}, true, "", true},
      {"signed by the old certificate across a renewal",
       {OURS_SHA256, THEIRS_SHA256},
       {ERROR_SUCCESS, OURS},
       true,
       "",
       true},
      {"signed by the new certificate across a renewal",
       {OURS_SHA256, THEIRS_SHA256},
       {ERROR_SUCCESS, THEIRS},
       true,
       "",
       true},
      {"the placeholder beside the publisher",
       {LAUNCHER_PUBLISHER_PLACEHOLDER, OURS_SHA256},
       {ERROR_SUCCESS, OURS},
       true,
       "",
       true},
      {"another signer with a valid chain",
       ours,
       {ERROR_SUCCESS, THEIRS},
       false,
       name + " is signed by another publisher than the launcher's (certificate " + THEIRS_SHA256 + ")",
       true},
      {"no signature",
       ours,
       {static_cast<LONG>(TRUST_E_NOSIGNATURE), {}},
       false,
       "the signature of " + name + " is not valid: ",
       true},
      {"the publisher's certificate from an untrusted root",
       ours,
       {static_cast<LONG>(CERT_E_UNTRUSTEDROOT), OURS},
       false,
       "the signature of " + name + " is not valid: ",
       true},
      {"the publisher's certificate on an altered file",
       ours,
       {static_cast<LONG>(TRUST_E_BAD_DIGEST), OURS},
       false,
       "the signature of " + name + " is not valid: ",
       true},
      {"a valid signature that names no signer",
       ours,
       {ERROR_SUCCESS, {}},
       false,
       "the signature of " + name + " names no signer",
       true},
      {"the placeholder",
       {LAUNCHER_PUBLISHER_PLACEHOLDER},
       {ERROR_SUCCESS, OURS},
       false,
       no_publisher,
       false},
      {"no publisher", {}, {ERROR_SUCCESS, OURS}, false, no_publisher, false},
      {"an empty publisher", {""}, {ERROR_SUCCESS, OURS}, false, no_publisher, false},
      {"a publisher cut short", {OURS_SHA256.substr(1)}, {ERROR_SUCCESS, OURS}, false, no_publisher, false},
      {"a publisher that is not hex",
       {std::string(64, 'g')},
       {ERROR_SUCCESS, OURS},
       false,
       no_publisher,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int asked = 0;
    std::string why;
    const bool trusted = signature_trusted(
        [&] {
          ++asked;
          return c.signature;
        },
        c.publishers, name, &why);
    EXPECT_EQ(trusted, c.trusted);
    EXPECT_EQ(asked, c.asked ? 1 : 0);
    if (c.why.size() >= 2 && c.why.substr(c.why.size() - 2) == ": ") {
      EXPECT_EQ(why.substr(0, c.why.size()), c.why);
      EXPECT_GT(why.size(), c.why.size()) << why;
    } else {
      EXPECT_EQ(why, c.why);
    }
  }
}

// What another program may do to the installer's file while the launcher holds it.
struct Held {
  bool written, renamed, deleted;
};
Held try_to_change(const fs::path& file) {
  HANDLE w = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  const bool written = w != INVALID_HANDLE_VALUE;
  if (written) CloseHandle(w);
  const fs::path moved = file.parent_path() / L"moved.exe";
  const bool renamed = MoveFileExW(file.c_str(), moved.c_str(), 0);
  if (renamed) MoveFileExW(moved.c_str(), file.c_str(), 0);
  const fs::path copy = file.parent_path() / L"copy.exe";
  CopyFileW(file.c_str(), copy.c_str(), FALSE);
  const bool deleted = DeleteFileW(file.c_str());
  if (deleted) MoveFileExW(copy.c_str(), file.c_str(), 0);
  return {written, renamed, deleted};
}

// The installer is opened once: that handle is what the signature check reads, and it is held,
// against writes, renames and deletes, through the check and until the start has returned.
TEST(InstallerCheck, OneHandleFromTheSignatureCheckToTheStart) {
  wintest::Scratch scratch;
  const fs::path path = scratch.dir() / L"TolvaneLauncher-update.exe";
  ASSERT_TRUE(CopyFileW(wintest::child_exe().c_str(), path.c_str(), FALSE));
  std::string error;
  OpenInstaller installer = open_installer(path, &error);
  ASSERT_TRUE(installer.is_open()) << error;
  EXPECT_EQ(installer.path(), path);

  std::vector<HANDLE> signature_handles;
  std::vector<Held> during;
  int started = 0;
  InstallerCalls calls;
  calls.signature = [&](HANDLE file, const fs::path& p) {
    EXPECT_EQ(p, path);
    signature_handles.push_back(file);
    during.push_back(try_to_change(path));
    return InstallerSignature{ERROR_SUCCESS, OURS};
  };
  calls.release = [&](const fs::path& p, std::string*) {
    EXPECT_EQ(p, path);
    during.push_back(try_to_change(path));
    return std::optional<InstallerRelease>(
        InstallerRelease{{"Tolvane Launcher"}, "3.0.8.0", {"Tolvane Launcher Setup"}});
  };
  calls.start = [&](const fs::path& p, const std::vector<std::string>& args, std::string*) {
    EXPECT_EQ(p, path);
    EXPECT_EQ(args, (std::vector<std::string>{"/S", "/R"}));
    ++started;
    during.push_back(try_to_change(path));
    return true;
  };
  std::string why;
  ASSERT_TRUE(installer_trusted_with(
      installer, {OURS_SHA256}, [](const InstallerRelease&, std::string*) { return true; }, calls, &why))
      << why;
  ASSERT_TRUE(start_installer_with(installer, {"/S", "/R"}, calls, &error)) << error;
  EXPECT_EQ(signature_handles, std::vector<HANDLE>{reinterpret_cast<HANDLE>(installer.native_handle())});
  EXPECT_EQ(started, 1);
  ASSERT_EQ(during.size(), 3u);
  for (const Held& held : during) {
    EXPECT_FALSE(held.written);
    EXPECT_FALSE(held.renamed);
    EXPECT_FALSE(held.deleted);
  }

  // Once let go, the file is anyone's again; a closed installer is neither checked nor started.
  installer = OpenInstaller{};
  const Held after = try_to_change(path);
  EXPECT_TRUE(after.written && after.renamed && after.deleted);
  EXPECT_FALSE(installer_trusted_with(
      installer, {OURS_SHA256}, [](const InstallerRelease&, std::string*) { return true; }, calls, &why));
  EXPECT_FALSE(start_installer_with(installer, {"/S", "/R"}, calls, &error));
  EXPECT_EQ(signature_handles.size(), 1u);
  EXPECT_EQ(started, 1);

  // A folder, or nothing at all, is no installer.
  EXPECT_FALSE(open_installer(scratch.dir(), &error).is_open());
  EXPECT_FALSE(open_installer(scratch.dir() / L"missing.exe", &error).is_open());
}

// The build names its publishers in their form (the test build: the placeholder); with only the
// placeholder every installer is refused before its signature or version is read, and the system's
// calls themselves answer for an unsigned program without fault.
TEST(InstallerCheck, TheBuildsPublishersHaveTheirFormAndThePlaceholderTrustsNothing) {
  const std::vector<std::string> publishers = launcher_publishers();
  ASSERT_FALSE(publishers.empty());
  EXPECT_LE(publishers.size(), MAX_LAUNCHER_PUBLISHERS);
  bool any_real = false;
  for (const std::string& publisher : publishers) {
    EXPECT_EQ(publisher.size(), 64u) << publisher;
    EXPECT_EQ(publisher.find_first_not_of("0123456789abcdefABCDEF"), std::string::npos) << publisher;
    any_real = any_real || is_publisher_thumbprint(publisher);
  }
  OpenInstaller installer = open_installer(wintest::child_exe());
  ASSERT_TRUE(installer.is_open());
  if (!any_real) {
    bool release_asked = false;
    std::string why;
    EXPECT_FALSE(installer_trusted(
        installer,
        [&](const InstallerRelease&, std::string*) {
          release_asked = true;
          return true;
        },
        &why));
    EXPECT_EQ(why, "this build of the launcher names no publisher to trust");
    EXPECT_FALSE(release_asked);
  }

  const InstallerSignature unsigned_program =
      installer_signature(reinterpret_cast<HANDLE>(installer.native_handle()), wintest::child_exe());
  EXPECT_NE(unsigned_program.status, ERROR_SUCCESS);
  EXPECT_TRUE(unsigned_program.signer_certificate.empty());
}

TEST(InstallerCheck, AThumbprintIsSixtyFourHexDigitsOtherThanThePlaceholder) {
  EXPECT_TRUE(is_publisher_thumbprint(OURS_SHA256));
  EXPECT_TRUE(is_publisher_thumbprint(upper(OURS_SHA256)));
  EXPECT_FALSE(is_publisher_thumbprint(LAUNCHER_PUBLISHER_PLACEHOLDER));
  EXPECT_FALSE(is_publisher_thumbprint(OURS_SHA256 + "0"));
}

}  // namespace
}  // namespace tolvane::platform
