// The update installer's trust decision: a valid signature is not enough, the signer must be the
// launcher's own publisher. The system's answers are given by the test: no file here is signed.
#include "platform/installer_check.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "platform/windows/installer_check.hpp"
#include "windows/win_test.hpp"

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
  struct Case {
    const char* what;
    std::string publisher;
    InstallerSignature signature;
    bool trusted;
    std::string why;  // the reason; one ending in ": " is followed by the system's own text
    bool asked;       // whether the signature was read at all
  } cases[] = {
      {"signed by the publisher", OURS_SHA256, {ERROR_SUCCESS, OURS}, true, "", true},
      {"the publisher written in capitals", upper(OURS_SHA256), {ERROR_SUCCESS, OURS}, true, "", true},
      {"another signer with a valid chain",
       OURS_SHA256,
       {ERROR_SUCCESS, THEIRS},
       false,
       name + " is signed by another publisher than the launcher's (certificate " + THEIRS_SHA256 + ")",
       true},
      {"no signature",
       OURS_SHA256,
       {static_cast<LONG>(TRUST_E_NOSIGNATURE), {}},
       false,
       "the signature of " + name + " is not valid: ",
       true},
      {"the publisher's certificate from an untrusted root",
       OURS_SHA256,
       {static_cast<LONG>(CERT_E_UNTRUSTEDROOT), OURS},
       false,
       "the signature of " + name + " is not valid: ",
       true},
      {"the publisher's certificate on an altered file",
       OURS_SHA256,
       {static_cast<LONG>(TRUST_E_BAD_DIGEST), OURS},
       false,
       "the signature of " + name + " is not valid: ",
       true},
      {"a valid signature that names no signer",
       OURS_SHA256,
       {ERROR_SUCCESS, {}},
       false,
       "the signature of " + name + " names no signer",
       true},
      {"the placeholder", LAUNCHER_PUBLISHER_PLACEHOLDER, {ERROR_SUCCESS, OURS}, false, no_publisher, false},
      {"no publisher", "", {ERROR_SUCCESS, OURS}, false, no_publisher, false},
      {"a publisher cut short", OURS_SHA256.substr(1), {ERROR_SUCCESS, OURS}, false, no_publisher, false},
      {"a publisher that is not hex",
       std::string(64, 'g'),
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
        c.publisher, name, &why);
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

// As built, the publisher is the placeholder: every installer is refused before its signature is
// read, and the system's calls themselves answer for an unsigned program without fault.
TEST(InstallerCheck, TheBuiltInPlaceholderRefusesEveryInstaller) {
  ASSERT_STREQ(LAUNCHER_PUBLISHER_SHA256, LAUNCHER_PUBLISHER_PLACEHOLDER);
  std::string why;
  EXPECT_FALSE(installer_trusted(wintest::child_exe(), &why));
  EXPECT_EQ(why, "this build of the launcher names no publisher to trust");

  const InstallerSignature unsigned_program = installer_signature(wintest::child_exe());
  EXPECT_NE(unsigned_program.status, ERROR_SUCCESS);
  EXPECT_TRUE(unsigned_program.signer_certificate.empty());
}

}  // namespace
}  // namespace tolvane::platform
