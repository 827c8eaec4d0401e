/*
 * Checks how a manifest becomes an install plan and which entries of a plan are refused.
 * build_install_plan works on a parsed document and read_install_plan on the text itself; one test
 * feeds both the same inputs and compares the plans as JSON. Mapping of single files is tried
 * through parse_source_specs, and the checks before a download through ArchiveIndex and
 * plan_mod_problem. Much of the input is odd on purpose, because a wrong shape should cost only
 * the entry it stands in and not the whole plan.
 */
#include "install/plan.hpp"

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/safe_io.hpp"

namespace tolvane {
namespace {

using json = nlohmann::json;

TEST(InstallPlan, EmptyManifestGivesEmptyPlan) {
  const json plan = build_install_plan(json::object());
  EXPECT_EQ(plan["mods"], json::array());
  EXPECT_EQ(plan["archives"], json::array());
  EXPECT_EQ(plan["root"], json::array());
  EXPECT_EQ(plan["order"], json::array());
  EXPECT_EQ(plan["plugins"], json::array());
  for (const char* key : {"version", "build", "creations", "settings", "initweaks"}) EXPECT_TRUE(plan[key].is_null());
  // The hash is taken even without root files, over an empty text, so the field holds a digest
  // where the other absent values are null.
  EXPECT_EQ(plan["rootHash"], sha256_hex(""));
  // Mods given as an object instead of an array count as no mods at all.
  EXPECT_EQ(build_install_plan(json{{"mods", {{"a", 1}}}}).mods.size(), 0u);
  // Inside an array, an element of the wrong type keeps its place: the number 5 becomes one mod
  // with a null name and no files.
  const auto odd = build_install_plan(json{{"mods", json::array({5})}});
  ASSERT_EQ(odd.mods.size(), 1u);
  EXPECT_TRUE(odd.mods[0].name.is_null());
  EXPECT_TRUE(odd.mods[0].files.empty());
}

TEST(InstallPlan, ArchiveDeclarationsAndSources) {
  const json manifest = {
      {"mods",
       {{{"name", "A"},
         {"modId", 12604},
         {"files",
          {{{"archive", "a.7z"}, {"key", "X"}, {"url", "https://h/a.7z"}, {"fileId", 3}, {"sha256", "AB"}},
           {{"archive", "n.7z"}, {"key", "N"}, {"fileId", 77}},
           {{"archive", "m.7z"}, {"key", "M"}, {"fileId", 12.5}},
           {{"archive", "s.7z"}, {"key", "S"}, {"fileId", "12"}},
           {{"archive", "neg.7z"}, {"key", "G"}, {"fileId", -5}, {"modId", nullptr}},
           {{"archive", "nokey.7z"}},
           {{"archive", "nokey2.7z"}}}}},
        {{"name", "B"}, {"files", {{{"archive", "other.7z"}, {"key", "X"}, {"url", "https://h/o.7z"}}}}}}},
      {"gameFiles", {{{"archive", "r.7z"}, {"key", "R"}, {"fileId", 9}}}}};
  const InstallPlan plan = build_install_plan(manifest);
  // The pipeline hands its manifest over: the consumed document must give the very same plan.
  EXPECT_EQ(json(build_install_plan(json(manifest))), json(plan));
  const json& a = plan.archives;
  // Nine declarations go in and seven come out. Mod B's "X" repeats a key already declared by mod
  // A, and the second keyless one repeats the empty id; in both cases the first declaration stays.
  ASSERT_EQ(a.size(), 7u);
  // This entry has both a url and a fileId, and the url wins.
  EXPECT_EQ(a[0]["source"], json({{"type", "url"}, {"url", "https://h/a.7z"}}));
  EXPECT_EQ(a[0]["hash"], "AB");
  // The file names no modId of its own, so it takes the one of its mod.
  EXPECT_EQ(a[1]["source"], json({{"type", "nexus"}, {"modId", 12604}, {"fileId", 77}}));
  // A fileId counts only as a JSON integer. Both 12.5 and the text "12" leave the archive to be
  // fetched by hand.
  EXPECT_EQ(a[2]["source"]["type"], "manual");
  EXPECT_EQ(a[3]["source"]["type"], "manual");
  // A null modId on the file is treated like a missing one and falls back to 12604, while a
  // negative fileId is passed on as it is.
  EXPECT_EQ(a[4]["source"], json({{"type", "nexus"}, {"modId", 12604}, {"fileId", -5}}));
  EXPECT_EQ(a[5]["id"], "");
  EXPECT_EQ(a[5]["name"], "nokey.7z");  // the second keyless declaration is a duplicate
  // Game-root files belong to no mod, so there is no modId to fall back to and it stays null.
  EXPECT_EQ(a[6]["source"], json({{"type", "nexus"}, {"modId", nullptr}, {"fileId", 9}}));
}

TEST(InstallPlan, FileMappings) {
  const json sources = json::array({
      {{"file", "a.esp"}, {"from", "X/Data/sub"}},
      {{"file", "a.dll"}, {"from", "X"}, {"to", "root"}},
      {{"file", "a.dll"}, {"from", "X"}, {"to", "root/Data"}},
      {{"file", "a.dll"}, {"from", "X"}, {"to", "Rootless"}},
      {{"file", "new.ini"}, {"name", "orig.ini"}, {"from", "X/cfg"}, {"to", "SKSE"}, {"sha256", "d"}, {"size", 4}},
  });
  json archives = json::array();
  const auto files = parse_source_specs(sources, nullptr, archives);
  ASSERT_EQ(files.size(), 5u);
  // The first part of "from" is the archive key and the rest is the folder inside it. Without a
  // "to", that folder is also the target: "X/Data/sub" with a.esp gives archive X and
  // Data/sub/a.esp on both sides.
  EXPECT_EQ(files[0].to, "Data/sub/a.esp");
  EXPECT_EQ(files[0].archive, "X");
  EXPECT_EQ(files[0].from, "Data/sub/a.esp");
  // A leading "root" stands for the game folder and is dropped from the target, so "root" gives
  // a.dll and "root/Data" gives Data/a.dll.
  EXPECT_EQ(files[1].to, "a.dll");
  EXPECT_EQ(files[1].from, "a.dll");
  EXPECT_EQ(files[2].to, "Data/a.dll");
  // Only a whole part named "root" is dropped; "Rootless" merely begins with the same letters and
  // stays.
  EXPECT_EQ(files[3].to, "Rootless/a.dll");
  // "file" is the name to install under and "name" the one inside the archive, so orig.ini is
  // taken from cfg and written as new.ini.
  EXPECT_EQ(files[4].to, "SKSE/new.ini");
  EXPECT_EQ(files[4].from, "cfg/orig.ini");
  EXPECT_EQ(files[4].size, 4);
}

TEST(InstallPlan, TextListsAndRootHash) {
  const json manifest = {
      {"modlist", "+A\r\n-B\r\n-C_separator\r\n# note\r\n\r\n  +D  \r\n*E\r\n-F_Separator\r\n"},
      {"plugins", "*a.esp\n# c\nb.esp"},
      {"gameFiles", {{{"file", "x.dll"}, {"from", "R"}, {"to", "root"}, {"sha256", "aa"}},
                     {{"file", "y.txt"}, {"from", "R"}, {"to", "root"}}}}};
  const InstallPlan plan = build_install_plan(manifest);
  // Lines are trimmed of blanks and carriage returns first, so "  +D  " counts. A "-" line is kept
  // only when its name ends in "_separator" in exactly that case: C_separator stays, while B and
  // F_Separator go, and so does the "*E" line.
  EXPECT_EQ(plan.order, (std::vector<std::string>{"A", "C_separator", "D"}));
  // Here the leading "*" is part of the entry and is kept; only the comment line is dropped.
  EXPECT_EQ(plan.plugins, (std::vector<std::string>{"*a.esp", "b.esp"}));
  // The hash covers one "target:digest" line for each root file, joined by line feeds. y.txt has
  // no digest, so nothing follows its colon.
  EXPECT_EQ(plan.root_hash, sha256_hex("x.dll:aa\ny.txt:"));
  auto swapped = manifest;
  std::swap(swapped["gameFiles"][0], swapped["gameFiles"][1]);
  // The order of the files is part of the hash, so swapping two of them changes it.
  EXPECT_NE(build_install_plan(swapped).root_hash, plan.root_hash);
  auto resized = manifest;
  resized["gameFiles"][0]["size"] = 99;
  // The size is not part of the hash, so a changed size alone leaves it as it was.
  EXPECT_EQ(build_install_plan(resized).root_hash, plan.root_hash);
}

TEST(InstallPlan, DownloadNamePattern) {
  // The id must not touch another digit, so 12345 does not match inside 123456. Of the name only
  // "Cool" is kept, in lower case; "Mod" and the numbers are left out.
  EXPECT_EQ(download_name_pattern(12345, "Cool_Mod-12345-1-0.7z"), "(?i)(?:^|[^0-9])12345(?:[^0-9]|$)|cool");
  // No word of "a-1" is kept, and then the "|" is left out too. An empty alternative after it
  // would match every file name.
  EXPECT_EQ(download_name_pattern(-7, "a-1.7z"), "(?i)(?:^|[^0-9])-7(?:[^0-9]|$)");
  const auto w = wanted_download_record(
      json{{"name", "Some Thing.7z"}, {"hash", "ab"}, {"size", -1}, {"source", {{"modId", 42}}}});
  EXPECT_EQ(w.name, "Some Thing.7z");
  EXPECT_EQ(w.hash, "ab");
  // A negative size is taken as no size at all, so it cannot be held against a real file.
  EXPECT_FALSE(w.size);
  EXPECT_EQ(w.pattern, "(?i)(?:^|[^0-9])42(?:[^0-9]|$)|some.*thing");
}

// Every path-like field of a mod is checked before anything is fetched: an unsafe one fails the
// mod with a message naming the refused value.
TEST(InstallPlan, UnsafeEntriesAreRefusedPerMod) {
  // Only "ok" has both a usable id and a usable name. Each other entry has one flaw, so that a
  // refusal below can be traced to it.
  const json list = json::array({{{"id", "ok"}, {"name", "ok.7z"}},
                                 {{"id", "badname"}, {"name", "../evil.7z"}},
                                 {{"id", "slashname"}, {"name", "sub/evil.7z"}},
                                 {{"id", "a/b"}, {"name", "ab.7z"}},
                                 {{"id", ""}, {"name", "numeric-key.7z"}}});
  const ArchiveIndex archives(list);
  struct Case {
    const char* what;
    PlanFile file;
    bool refused;
  };
  // The order of the arguments is target, archive id, path inside the archive.
  const auto pf = [](std::string to, std::string archive, std::string from) {
    PlanFile f;
    f.to = std::move(to);
    f.archive = std::move(archive);
    f.from = std::move(from);
    return f;
  };
  // Apart from the last few, each row changes one field of the plain row. In "key with a slash" a
  // source such as "a/b/a.txt" has been cut at its first slash, which leaves archive "a", and no
  // declaration has that id, although "a/b" exists.
  const std::vector<Case> cases = {
      {"plain", pf("SKSE/Plugins/a.dll", "ok", "a.dll"), false},
      {"parent in to", pf("../../outside.txt", "ok", "a"), true},
      {"parent deep in to", pf("a/b/../../../x", "ok", "a"), true},
      {"absolute to", pf("/etc/passwd", "ok", "a"), true},
      {"backslash absolute to", pf("\\windows\\x", "ok", "a"), true},
      {"drive to", pf("C:/Windows/x.dll", "ok", "a"), true},
      {"stream to", pf("a.txt:stream", "ok", "a"), true},
      {"control in to", pf(std::string("a\x01.txt"), "ok", "a"), true},
      {"empty to", pf("", "ok", "a"), true},
      {"parent in from", pf("a.txt", "ok", "../../x"), true},
      {"backslash parent from", pf("a.txt", "ok", "..\\..\\x"), true},
      {"parent archive id", pf("a.txt", "..", "a"), true},
      {"slash archive id", pf("a.txt", "a/b", "a"), true},
      {"empty archive id", pf("a.txt", "", "a"), true},
      {"archive name leaves", pf("a.txt", "badname", "a"), true},
      {"archive name has folder", pf("a.txt", "slashname", "a"), true},
      // Archive ids no declaration provides: nothing could ever fetch them.
      {"numeric key", pf("a.txt", "5", "a"), true},
      {"key with a slash", pf("a.txt", "a", "b/a.txt"), true},
      {"typo in from", pf("a.txt", "okk", "a"), true},
  };
  for (const auto& c : cases) {
    PlanMod mod;
    mod.name = "Mod";
    mod.files = {c.file};
    EXPECT_EQ(plan_mod_problem(mod, archives, true).has_value(), c.refused) << c.what;
  }
  PlanMod named;
  named.files = {pf("a.txt", "ok", "a")};
  // These names cannot become a mod folder: a parent step, nothing at all, a device name reserved
  // by Windows and a control character.
  for (const char* bad : {"..", "", "CON", "a\x02"}) {
    named.name = bad;
    EXPECT_TRUE(plan_mod_problem(named, archives, false).has_value()) << bad;
    EXPECT_FALSE(plan_mod_problem(named, archives, true).has_value()) << bad;  // no folder in direct mode
  }
  named.name = "../Up";  // sanitised to one plain folder name
  // The check looks at the name after it is made into a folder name, so "../Up" passes although
  // ".." alone does not.
  EXPECT_FALSE(plan_mod_problem(named, archives, false).has_value());
}

// The plan read from the text as it is parsed must be the plan of the parsed document, whatever
// the order of keys, a key given twice, or shapes the reader does not expect.
TEST(InstallPlan, ReadFromTextEqualsPlanOfDocument) {
  const std::string cases[] = {
      // keys in sorted order: a mod's modId comes after the files that take it
      json{{"mods",
            {{{"name", "A"},
              {"modId", 12604},
              {"files",
               {{{"archive", "n.7z"}, {"key", "N"}, {"fileId", 77}},
                {{"archive", "u.7z"}, {"key", "U"}, {"url", "https://h/u"}, {"fileId", 3}, {"sha256", "AB"}},
                {{"file", "a.esp"}, {"from", "N/a.esp"}, {"size", 4}, {"sha256", "CD"}},
                {{"file", "b.dds"}, {"from", "U/Data/b.dds"}, {"to", "root/x"}, {"name", "c.dds"}}}}}}},
           {"gameFiles", {{{"archive", "r.7z"}, {"key", "R"}, {"fileId", 9}}, {{"file", "r.dll"}, {"from", "R/r.dll"}}}},
           {"modlist", "+A\n-B_separator\n"},
           {"plugins", "a.esp\n"},
           {"version", "1"}}
          .dump(),
      R"({"modId": 1, "files": [], "mods": [{"files": [{"archive": "a.7z", "key": "K", "fileId": 2}], "modId": 5}]})",
      // game-root declarations come after every mod's, wherever they stand in the text
      R"({"gameFiles": [{"archive": "r.7z", "key": "X", "url": "https://h/r"}, {"file": "g", "from": "X/g"}],
          "mods": [{"name": "A", "files": [{"archive": "a.7z", "key": "X", "fileId": 1}, {"file": "f", "from": "X/f"}]}]})",
      // a key given twice counts by its last value, declarations included
      R"({"mods": [{"name": "A", "files": [{"archive": "a.7z", "key": "K", "fileId": 1}, {"file": "x", "from": "K/x"}],
                    "modId": 3, "files": [{"archive": "b.7z", "key": "L", "fileId": 4}, {"file": "y", "from": "L/y"}]},
                   {"name": "B", "files": [{"archive": "c.7z", "key": "K", "fileId": 2}]}]})",
      R"({"mods": [{"name": "A", "files": [{"archive": "a.7z", "key": "K"}]}], "mods": [{"name": "B",
          "files": [{"archive": "b.7z", "key": "K"}]}], "gameFiles": [{"archive": "g.7z", "key": "G"}],
          "gameFiles": [{"file": "h", "from": "K/h"}], "mods": 5})",
      R"({"mods": [{"name": "A", "files": [{"archive": "a.7z", "key": "K"}]}], "mods": [{"name": "B",
          "files": [{"archive": "b.7z", "key": "K", "fileId": 8}]}]})",
      // shapes the reader passes over
      R"({"mods": [5, [1, {"files": [{"archive": "q.7z", "key": "Q"}]}], {"files": [7, "x", null, [1], {"file": "a", "from": "Z/a"}]},
                   {"files": {"a": [{"archive": "z.7z", "key": "Z"}]}}, {"name": "N", "mods": [{"files": [{"file": "n"}]}],
                   "gameFiles": [{"file": "m"}]}],
          "gameFiles": [null, {"archive": 5, "key": "P"}, {"archive": "p.7z"}, {"archive": "p2.7z"}],
          "creations": {"files": [{"file": "c"}]}, "settings": "s", "initweaks": "i", "build": 3})",
      R"({"mods": {"files": [{"file": "a", "from": "K/a"}]}, "gameFiles": {"file": "b"}})",
      // an "archive" text deeper in a mod is no declaration of its list
      R"({"mods": [{"files": [{"file": "a", "from": "K/a"}]}, {"notes": {"x": {"archive": "s"}}, "files": []},
                   {"files": [{"file": "b", "from": "K/b", "x": {"archive": "t"}}]}]})",
      R"({"junk": [{"mods": [{"files": [{"archive": "j.7z", "key": "J"}]}]}], "version": [1, {"a": 2}],
          "mods": [{"name": "A", "notes": {"files": [1]}, "files": [{"file": "a", "from": "K/a"}], "size": 3}]})",
      R"([{"mods": [{"name": "A"}]}])",
      "5",
      "{}",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    // Each text must parse as a document first. Otherwise a mistake in a case could pass for two
    // readers that agree.
    auto document = parse_json_bounded(text);
    ASSERT_TRUE(document.ok());
    auto read = read_install_plan(text);
    ASSERT_TRUE(read.ok()) << read.error().message;
    // Both plans are compared as JSON, so a difference in any field that is written out shows up,
    // along with the text named by the trace.
    EXPECT_EQ(json(read.value()), json(build_install_plan(document.value())));
  }

  json rest;
  // The optional second argument receives a top-level value the plan has no field for, here
  // gameExes, so the caller need not parse the text again.
  ASSERT_TRUE(read_install_plan(R"({"gameExes": ["AB"], "mods": [{"name": "A", "files": [{"file": "a"}]}]})", &rest).ok());
  EXPECT_EQ(rest["gameExes"], json::array({"AB"}));

  // The hundred brackets are never closed, so this text fails in any case. What counts is that
  // both readers give the same message for it.
  std::string deep = "{\"mods\": ";
  for (int i = 0; i < 100; ++i) deep += "[";
  for (const std::string& bad : {std::string("{\"mods\": [{\"files\": [}"), std::string("[1,]"), std::string(""), deep}) {
    SCOPED_TRACE(bad);
    auto read = read_install_plan(bad);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message, parse_json_bounded(bad).error().message);
  }
}

}  // namespace
}  // namespace tolvane
