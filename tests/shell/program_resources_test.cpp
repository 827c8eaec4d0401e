// The Windows programs' own resources, read back from the built files with the system's calls:
// the version block Explorer and installers show, the icon group and the manifest the loader
// reads before the program runs.
#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "platform/files.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// The headless program goes in without an existence check, so a build that lacks it fails at a
// test's first assertion about it instead of being passed over.
std::vector<fs::path> built_programs() {
  std::vector<fs::path> out = {test::built_program("src/shell/tolvane-headless")};
  // The window program is built only where the WebView2 SDK was restored.
  const fs::path window = test::built_program("src/shell/tolvane");
  if (fs::exists(window)) out.push_back(window);
  return out;
}

// The key's 000004b0 is a language and code page in hex, 0000 and 04b0, the same pair the version
// test expects under Translation. Strings filed under another pair are not found, and the marker
// returned instead shows up in the caller's comparison. The pointer VerQueryValueW gives lies
// inside block, so the text is copied out up to its terminator.
std::wstring version_string(const std::vector<char>& block, const std::wstring& name) {
  void* value = nullptr;
  UINT size = 0;
  const std::wstring key = L"\\StringFileInfo\\000004b0\\" + name;
  if (!VerQueryValueW(block.data(), key.c_str(), &value, &size) || size == 0) return L"<missing>";
  return std::wstring(static_cast<const wchar_t*>(value));
}

// Owns a program mapped for reading its resources. The handle is released with the object; copying
// is barred because two owners would free it twice.
class Module {
 public:
  // Both flags map the file as data: none of its code runs, its imports are not loaded, and the
  // handle still serves the resource calls. A failure leaves module_ null, so callers check
  // loaded() first.
  explicit Module(const fs::path& program)
      : module_(LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
  ~Module() {
    if (module_) FreeLibrary(module_);
  }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  bool loaded() const { return module_ != nullptr; }
  HMODULE handle() const { return module_; }
  // The resource's bytes; empty when there is none of that type and id.
  std::string resource(const wchar_t* type, WORD id) const {
    HRSRC found = FindResourceW(module_, MAKEINTRESOURCEW(id), type);
    if (!found) return {};
    HGLOBAL data = LoadResource(module_, found);
    const void* bytes = data ? LockResource(data) : nullptr;
    // LockResource points into the mapped module, which goes away with FreeLibrary, so the bytes
    // are copied. The explicit size matters because icon data may hold zero bytes.
    return bytes ? std::string(static_cast<const char*>(bytes), SizeofResource(module_, found)) : std::string();
  }

 private:
  HMODULE module_;
};

TEST(ProgramResources, VersionBlockNamesTheProductInTheNeutralLanguage) {
  for (const fs::path& program : built_programs()) {
    SCOPED_TRACE(platform::utf8_of(program));
    DWORD ignored = 0;
    // The size is asked for first so the buffer can be made to fit; 0 means no version data could
    // be read, and the test stops there.
    const DWORD size = GetFileVersionInfoSizeW(program.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(program.c_str(), 0, size, block.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixed_size = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_size));
    EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(0, 3u));
    EXPECT_EQ(fixed->dwFileVersionLS, MAKELONG(0, 7u));
    EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(0, 3u));
    EXPECT_EQ(fixed->dwProductVersionLS, MAKELONG(0, 7u));

    struct Translation {
      WORD language, code_page;
    };
    Translation* translations = nullptr;
    UINT translations_size = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations),
                               &translations_size));
    // The size is in bytes: exactly one pair of two WORDs, 4 bytes, so the block declares a single
    // language.
    ASSERT_EQ(translations_size, sizeof(Translation));
    EXPECT_EQ(translations[0].language, 0x0000);
    EXPECT_EQ(translations[0].code_page, 0x04B0);

    EXPECT_EQ(version_string(block, L"CompanyName"), L"tolvane");
    EXPECT_EQ(version_string(block, L"FileDescription"), L"Tolvane Launcher");
    EXPECT_EQ(version_string(block, L"ProductName"), L"Tolvane Launcher");
    EXPECT_EQ(version_string(block, L"FileVersion"), L"3.0.7");
    EXPECT_EQ(version_string(block, L"ProductVersion"), L"3.0.7");
  }
}

TEST(ProgramResources, IconGroupHoldsSixPngImagesInTheirOrder) {
#pragma pack(push, 1)
  struct GroupHeader {
    WORD reserved, type, count;
  };
  // Packed, an entry is 4 + 4 + 4 + 2 = 14 bytes, as stored in the resource. Default alignment
  // would pad it to 16, and the entries after the first would be read from the wrong offsets.
  struct GroupEntry {
    BYTE width, height, colours, reserved;
    WORD planes, bits;
    DWORD bytes;
    WORD id;
  };
#pragma pack(pop)
  for (const fs::path& program : built_programs()) {
    SCOPED_TRACE(platform::utf8_of(program));
    Module module(program);
    ASSERT_TRUE(module.loaded()) << GetLastError();
    const std::string group = module.resource(RT_GROUP_ICON, 32512);
    ASSERT_GE(group.size(), sizeof(GroupHeader));
    GroupHeader header{};
    std::memcpy(&header, group.data(), sizeof header);
    EXPECT_EQ(header.type, 1);  // icons, not cursors
    ASSERT_EQ(header.count, 6);
    // With a 6-byte header this is 6 + 6 * 14 = 90 bytes, which also keeps the copies in the loop
    // inside group.
    ASSERT_EQ(group.size(), sizeof(GroupHeader) + 6 * sizeof(GroupEntry));
    const int sizes[] = {32, 16, 24, 48, 64, 256};
    for (int i = 0; i < 6; ++i) {
      GroupEntry entry{};
      std::memcpy(&entry, group.data() + sizeof(GroupHeader) + i * sizeof(GroupEntry), sizeof entry);
      const int side = entry.width == 0 ? 256 : entry.width;  // 0 stands for 256
      EXPECT_EQ(side, sizes[i]) << "image " << i;
      // The raw bytes are compared, so a 256-pixel image passes with 0 in both.
      EXPECT_EQ(entry.height, entry.width) << "image " << i;
      EXPECT_EQ(entry.bits, 32) << "image " << i;
      // The group holds only descriptions; each entry's id leads to the RT_ICON resource with the
      // image itself.
      const std::string image = module.resource(RT_ICON, entry.id);
      EXPECT_EQ(image.size(), entry.bytes) << "image " << i;
      // The length 8 is given so the whole PNG signature is compared. An image that was not found
      // is an empty string, which substr accepts and the comparison rejects.
      EXPECT_EQ(image.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << "image " << i;
    }
  }
}

TEST(ProgramResources, ManifestAsksForCommonControlsSixLongPathsAndPerMonitorScaling) {
  for (const fs::path& program : built_programs()) {
    SCOPED_TRACE(platform::utf8_of(program));
    Module module(program);
    ASSERT_TRUE(module.loaded()) << GetLastError();
    const std::string manifest = module.resource(RT_MANIFEST, 1);
    ASSERT_FALSE(manifest.empty());
    // The parts are sought as plain text, so attribute order and spacing in the manifest count.
    // Those starting with > leave the attributes of their opening tag free.
    for (const char* part : {
             "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
             "processorArchitecture=\"*\" publicKeyToken=\"6595b64144ccf1df\" language=\"*\"",
             ">true</longPathAware>",
             ">PerMonitorV2</dpiAwareness>",
             "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>",
             "<requestedExecutionLevel level=\"asInvoker\"",
         }) {
      EXPECT_NE(manifest.find(part), std::string::npos) << part;
    }
    // Exactly one manifest: a second one (a toolchain's default) would leave the choice to chance.
    int manifests = 0;
    // The callback captures nothing, as it must to become a plain function pointer, so the
    // counter's address travels through the LONG_PTR argument. Returning TRUE keeps the
    // enumeration going past the first manifest.
    EnumResourceNamesW(
        module.handle(), RT_MANIFEST,
        [](HMODULE, LPCWSTR, LPWSTR, LONG_PTR count) -> BOOL {
          ++*reinterpret_cast<int*>(count);
          return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&manifests));
    EXPECT_EQ(manifests, 1);
  }
}

}  // namespace
}  // namespace tolvane
#endif
