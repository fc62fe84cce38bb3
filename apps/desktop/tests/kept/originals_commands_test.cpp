// The originals commands through the command layer: the put headers and their order, the
// statuses without a secure store, get, pins and listings, file names, copies opened in another
// program (a recording xdg-open first on PATH) and the save dialog.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "support/originals_fixture.hpp"
#include "velmorrith/support/hash.hpp"
#include "velmorrith/support/unicode.hpp"
#include "wire/wire_kept.hpp"

namespace {

using namespace originals_test;
using namespace std::chrono_literals;
using Kind = shell::Reply::Kind;

// An empty id leaves its header out, while "-" is the mark that leaves x-bytes out, because an
// empty x-bytes is itself a case to test. The workspace header has capitals here and is lower case
// in the digest check below, so the put has to find it in either spelling.
std::vector<std::pair<std::string, std::string>> headers(std::string ws, std::string doc, std::string kb,
                                                         std::string bytes) {
  std::vector<std::pair<std::string, std::string>> h;
  if (!ws.empty()) h.emplace_back("X-Workspace-Id", ws);
  if (!doc.empty()) h.emplace_back("x-document-id", doc);
  if (!kb.empty()) h.emplace_back("x-knowledge-base-id", kb);
  if (bytes != "-") h.emplace_back("x-bytes", bytes);
  return h;
}

TEST(OriginalsPut, HeadersAreReadInOrderBeforeTheIds) {
  Running r;
  // Where a row has several faults, the error expected is that of the first check to fail: absent
  // ids, then an absent size, then a size that does not parse, then the form of the ids, and last
  // the length of the body. So "bad.id" with "zz" reports the size, and "bad.id" with "12" reports
  // the id. 18446744073709551616 is 2^64, one more than an unsigned 64-bit size can hold.
  struct Case {
    std::vector<std::pair<std::string, std::string>> h;
    std::string error;  // empty: kept
  } cases[] = {
      {headers("ws", "d1", "kb", "12a"), "x-bytes is not a size"},
      {headers("ws", "d1", "kb", ""), "x-bytes is not a size"},
      {headers("ws", "d1", "kb", "-"), "missing x-bytes"},
      {headers("ws", "", "kb", "-"), "missing x-document-id"},
      {headers("", "", "", "-"), "missing x-workspace-id"},
      {headers("bad.id", "d1", "kb", "zz"), "x-bytes is not a size"},
      {headers("bad.id", "d1", "kb", "12"), "not an id"},
      {headers("ws", "d1", "kb b", "12"), "not an id"},
      {headers("caf\xc3\xa9", "d1", "kb", "12"), "missing x-workspace-id"},  // not visible ASCII: absent
      {headers("ws", "d1", "kb", "18446744073709551616"), "x-bytes is not a size"},
      {headers("ws", "d1", "kb", "13"), "the file is 12 bytes, not the 13 uploaded"},
      {headers("ws", "d1", "kb", "+12"), ""},
  };
  for (const auto& c : cases) {
    auto reply = r.raw("originals_put", "twelve bytes", c.h);
    if (c.error.empty()) {
      EXPECT_EQ(reply.body, R"({"kept":"kept","evicted":0})");
    } else {
      EXPECT_TRUE(is_error(reply, c.error)) << c.error << " got " << reply.body;
    }
  }
  // JSON arguments in place of a byte body are refused before any header is looked at.
  EXPECT_TRUE(is_error(r.call("originals_put", "{}"), "expected the file's bytes"));
  // The digest is right except for one trailing space, and that is enough for a refusal: the
  // header's value is compared as it came.
  auto sha = r.raw("originals_put", "twelve bytes",
                   {{"x-workspace-id", "ws"}, {"x-document-id", "d2"}, {"x-knowledge-base-id", "kb"},
                    {"x-file-sha256", velmorrith::hash::sha256_hex("twelve bytes") + " "}, {"x-bytes", "12"}});
  EXPECT_TRUE(is_error(sha, "the file does not match the one uploaded"));
}

TEST(OriginalsPut, WithoutASecureStoreNothingIsStored) {
  Running r;
  // From here on the key cannot be read. The commands must answer as if nothing were cached,
  // without failing and without writing the file unencrypted.
  r.secrets->fail_reads(credentials::KeySourceError::unavailable());
  EXPECT_EQ(r.put_original("ws", "d1", "kb", "abc").body, R"({"kept":"no_secure_store","evicted":0})");
  // Two bytes declared as three are still refused although nothing would be stored, so a broken
  // upload is not hidden by the lack of a store. The wording differs from the length error given
  // when a store is present.
  auto short_body = r.raw("originals_put", "ab", headers("ws", "d1", "kb", "3"));
  EXPECT_TRUE(is_error(short_body, "the file does not match the one uploaded"));
  // The reply is an empty byte body and not an error, the same answer as for a document that was
  // not cached.
  auto got = r.call("originals_get", R"({"workspaceId":"ws","documentId":"d1"})");
  EXPECT_EQ(got.kind, Kind::bytes);
  EXPECT_EQ(got.body, "");
  EXPECT_EQ(r.call("originals_pin", R"({"workspaceId":"ws","knowledgeBaseId":"kb","pinned":true})").body, "false");
  EXPECT_EQ(r.call("originals_cached", R"({"workspaceId":"ws","documentIds":["d1"]})").body, "[]");
  EXPECT_FALSE(fs::exists(r.data() / "originals"));
}

TEST(OriginalsCommands, GetPinListForgetAndMeasure) {
  Running r;
  // The length is given because a string built from the literal alone would stop at the NUL: 3 + 1
  // + 5 + 1 = 10 bytes. The final 0xff is not valid UTF-8, so the round trip fails if the body is
  // handled as text anywhere.
  const std::string doc("raw\0bytes\xff", 10);
  // Unpinning where nothing was ever cached creates no folder and no key.
  EXPECT_EQ(r.call("originals_pin", R"({"workspaceId":"ws","knowledgeBaseId":"kb","pinned":false})").body, "true");
  EXPECT_EQ(r.call("originals_pinned", R"({"workspaceId":"ws"})").body, "[]");
  EXPECT_EQ(r.call("originals_forget_base", R"({"workspaceId":"ws","knowledgeBaseId":"kb"})").body, "0");
  EXPECT_EQ(r.call("originals_cached_bytes", R"({"workspaceId":"ws"})").body, "0");
  EXPECT_FALSE(fs::exists(r.data() / "originals" / "ws"));
  // Listing, forgetting and measuring must not create a key either, so the count is taken after
  // all of them.
  EXPECT_EQ(r.secrets->size(), 0u);
  // Pinning creates both.
  EXPECT_EQ(r.call("originals_pin", R"({"workspaceId":"ws","knowledgeBaseId":"zb","pinned":true})").body, "true");
  EXPECT_EQ(r.call("originals_pin", R"({"workspaceId":"ws","knowledgeBaseId":"kb","pinned":true})").body, "true");
  EXPECT_TRUE(fs::is_directory(r.data() / "originals" / "ws"));
  EXPECT_EQ(r.key_of("ws")->size(), 32u);
  // The bases were pinned as "zb" then "kb", so this order shows that the list is sorted and does
  // not follow the order of pinning.
  EXPECT_EQ(r.call("originals_pinned", R"({"workspaceId":"ws"})").body, R"(["kb","zb"])");

  // A goes into the pinned base and C into another one, so that forgetting "kb" below can be seen
  // to remove the first and spare the second.
  EXPECT_EQ(r.put_original("ws", "A", "kb", doc).body, R"({"kept":"kept","evicted":0})");
  EXPECT_EQ(r.put_original("ws", "C", "other", "c").body, R"({"kept":"kept","evicted":0})");
  auto got = r.call("originals_get", R"({"workspaceId":"ws","documentId":"A"})");
  EXPECT_EQ(got.kind, Kind::bytes);
  EXPECT_EQ(got.body, doc);
  EXPECT_EQ(r.call("originals_get", R"({"workspaceId":"ws","documentId":"never"})").body, "");
  // The answer filters the ids asked for, keeping their order and their repeats. B is not cached,
  // and "../x" is dropped without failing the call, unlike a malformed workspace id.
  EXPECT_EQ(r.call("originals_cached", R"({"workspaceId":"ws","documentIds":["A","B","A","../x"]})").body, R"(["A","A"])");
  auto bytes = r.call("originals_cached_bytes", R"({"workspaceId":"ws"})");
  // The figure is the size of the workspace's whole folder on disk, not the sum of the documents'
  // own lengths.
  EXPECT_EQ(bytes.body, std::to_string(*velmorrith::kept_conversations::dir_size(r.data() / "originals" / "ws")));
  // The reply counts the documents removed. Forgetting a base also takes away its pin, as the next
  // listing shows.
  EXPECT_EQ(r.call("originals_forget_base", R"({"workspaceId":"ws","knowledgeBaseId":"kb"})").body, "1");
  EXPECT_EQ(r.call("originals_pinned", R"({"workspaceId":"ws"})").body, R"(["zb"])");
  EXPECT_EQ(r.call("originals_cached", R"({"workspaceId":"ws","documentIds":["A","C"]})").body, R"(["C"])");
  EXPECT_TRUE(is_error(r.call("originals_cached_bytes", R"({"workspaceId":"w s"})"), "not an id"));
  auto bad = r.call("originals_cached", R"({"workspaceId":"ws","documentIds":"A"})");
  EXPECT_EQ(bad.kind, Kind::error);
  EXPECT_NE(bad.body.find("expected a sequence"), std::string::npos) << bad.body;
}

TEST(FileNames, AreCleaned) {
  const std::string stem(195, 'x');
  // The part after the last slash or backslash is kept, then reserved and control characters go,
  // then spaces and leading dots at the ends; if nothing is left the name is "file". The limit is
  // 120 characters with the extension counted: 195 + 5 is cut to 115 + 5. The nine-letter ending
  // ".abcdefghi" is not kept as an extension, so that name is cut as plain text to 120.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"../../report.docx", "report.docx"},
      {"a/b\\c:d?.txt", "cd.txt"},
      {"...hidden", "hidden"},
      {"   ", "file"},
      {"folder/", "file"},
      {"", "file"},
      {"tab\there\x7f.md", "tabhere.md"},
      {"\xc2\x85 x \xe2\x80\x83", "x"},  // U+0085 removed, U+2003 trimmed
      {"<a|b>*\"c\".csv", "abc.csv"},
      {stem + ".docx", std::string(115, 'x') + ".docx"},
      {std::string(191, 'y') + ".abcdefghi", std::string(120, 'y')},
      {std::string(200, 'z'), std::string(120, 'z')},
      {std::string(130, 'e') + "\xc3\xa9.txt", std::string(116, 'e') + ".txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::clean_file_name(c.in), c.out) << c.in;
  // This is 121 characters in 124 bytes. Cutting to 120 characters leaves two of the accented
  // letters, 122 bytes in all, which shows that the limit counts characters and not bytes.
  EXPECT_EQ(wire::clean_file_name(std::string(118, 'e') + "\xc3\xa9\xc3\xa9\xc3\xa9"), std::string(118, 'e') + "\xc3\xa9\xc3\xa9");
}

// A name of few characters but many bytes is cut to the 255 bytes a Linux file name may have,
// on a character boundary and keeping its extension.
TEST(FileNames, FitTheFileSystemsByteLimit) {
  const auto times = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string wen = "\xe6\x96\x87";        // 文, 3 bytes
  const std::string grin = "\xf0\x9f\x98\x80";  // 😀, 4 bytes
  // The extension's bytes are set aside first and whole characters fill the rest. With ".txt", 255
  // - 4 = 251 bytes hold 83 characters of 3 bytes; with ".md", 252 bytes hold exactly 63 of 4
  // bytes. Two letters in front leave 250, room for only 62.
  struct Case {
    std::string in, out;
  } cases[] = {
      {times(wen, 200) + ".txt", times(wen, 83) + ".txt"},                  // 253 bytes
      {times(grin, 150) + ".md", times(grin, 63) + ".md"},                  // 255 bytes
      {times(grin, 100), times(grin, 63)},                                  // no extension: 252 bytes
      {std::string(2, 'a') + times(grin, 63) + ".md", "aa" + times(grin, 62) + ".md"},  // 253 bytes
      {std::string(250, 'a') + ".md", std::string(117, 'a') + ".md"},       // the character rule first
      {times(wen, 84), times(wen, 84)},                                     // 252 bytes, 84 characters: kept
  };
  for (const auto& c : cases) {
    const std::string got = wire::clean_file_name(c.in);
    EXPECT_EQ(got, c.out) << c.in;
    EXPECT_LE(got.size(), 255u);
    // A cut in the middle of a character could still pass the size check, but not this one.
    EXPECT_TRUE(velmorrith::unicode::is_valid_utf8(got));
  }
}

// A recording xdg-open first on PATH: it writes its arguments to a file.
struct FakeOpener {
  // bin is put in front of PATH, and record is where the script leaves the arguments for
  // wait_args.
  fs::path bin, record;
  std::string old_path;
  explicit FakeOpener(const fs::path& dir) : bin(dir / "bin"), record(dir / "opened.txt") {
    fs::create_directories(bin);
    // The script writes the argument count and then each argument on its own line. It writes to a
    // .tmp file and renames it, so wait_args, which polls for the record, cannot read one that is
    // half written. The paths are not quoted in the script, so the test folder's path must have no
    // spaces.
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > " << record.string() << ".tmp && mv "
                                    << record.string() << ".tmp " << record.string() << "\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    // The value is copied before setenv replaces it, since the pointer from getenv may not outlive
    // that change.
    old_path = ::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  }
  ~FakeOpener() { ::setenv("PATH", old_path.c_str(), 1); }
  // The opener runs as a separate process, so its record is polled for, up to ten seconds. The
  // record is deleted once read, so that the next call waits for the next launch. An empty result
  // means nothing was opened in time.
  std::vector<std::string> wait_args() {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (fs::exists(record)) {
        std::ifstream in(record);
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        fs::remove(record);
        return lines;
      }
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }
};

TEST(OpenInApp, OpensAPrivateCopyWithXdgOpen) {
  Running r;
  FakeOpener opener(r.dir);
  auto open = [&](const std::string& name, const std::string& bytes) {
    return r.raw("originals_open_in_app", bytes, {{"x-file-name", b64(name)}});
  };
  // The folder part is dropped and the capitals are kept, and the type is still accepted, so the
  // check on extensions ignores case.
  ASSERT_EQ(open("../Report.DOCX", "doc bytes").body, "null");
  auto args = opener.wait_args();
  // Two lines mean a count and one path: the copy's path reaches the opener as a single argument.
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], "1");
  const fs::path copy = args[1];
  // The folder's name has the form of a version 4 UUID: a 4 opens the third group and one of 8, 9,
  // a or b the fourth. A fresh folder for each open lets two copies share a file name.
  EXPECT_TRUE(std::regex_match(copy.parent_path().filename().string(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(copy.filename(), "Report.DOCX");
  EXPECT_EQ(copy.parent_path().parent_path(), r.data() / "open-copies");
  std::ifstream in(copy);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "doc bytes");
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  // The copy holds the document in plain form, so only its owner may read it, and both folders
  // above it are closed to others too.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(copy.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(copy.parent_path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second open makes a second folder.
  ASSERT_EQ(open("Report.DOCX", "again").body, "null");
  EXPECT_EQ(opener.wait_args().size(), 2u);
  EXPECT_EQ(std::distance(fs::directory_iterator(r.data() / "open-copies"), fs::directory_iterator()), 2);
  // A restart empties the folder.
  r.restart();
  EXPECT_FALSE(fs::exists(r.data() / "open-copies"));
}

TEST(OpenInApp, LongNamesInWideScriptsOpen) {
  Running r;
  FakeOpener opener(r.dir);
  std::string wen, grin;
  for (int i = 0; i < 200; ++i) wen += "\xe6\x96\x87";
  for (int i = 0; i < 150; ++i) grin += "\xf0\x9f\x98\x80";
  // These names are 604 and 603 bytes long, far over the 255 a file name may have, so creating the
  // copy would fail if the name were not shortened first.
  for (const std::string& name : {wen + ".txt", grin + ".md"}) {
    ASSERT_EQ(r.raw("originals_open_in_app", "bytes", {{"x-file-name", b64(name)}}).body, "null") << name.size();
    auto args = opener.wait_args();
    ASSERT_EQ(args.size(), 2u);
    const fs::path copy = args[1];
    EXPECT_LE(copy.filename().string().size(), 255u);
    EXPECT_EQ(copy.extension(), name.substr(name.rfind('.')));
    std::ifstream in(copy);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "bytes");
  }
}

TEST(OpenInApp, RefusesTypesAndBadNames) {
  Running r;
  FakeOpener opener(r.dir);
  // "noext" has no dot and "dot." has nothing after it; both count as a type that is not opened.
  for (const char* name : {"scan.pdf", "tool.exe", "noext", "dot."}) {
    EXPECT_TRUE(is_error(r.raw("originals_open_in_app", "x", {{"x-file-name", b64(name)}}),
                         "this type of file doesn't open in another app"))
        << name;
  }
  // The type is checked before anything is written, so a refusal leaves no folder behind.
  EXPECT_FALSE(fs::exists(r.data() / "open-copies"));
  EXPECT_TRUE(is_error(r.raw("originals_open_in_app", "x", {}), "missing x-file-name"));
  EXPECT_TRUE(is_error(r.raw("originals_open_in_app", "x", {{"x-file-name", "YQ"}}), "x-file-name is not base64"));
  // The padding is right, but R is 17, binary 010001, and its last four bits fall outside the one
  // byte encoded. The reader insists that such spare bits are zero.
  EXPECT_TRUE(is_error(r.raw("originals_open_in_app", "x", {{"x-file-name", "YR=="}}), "x-file-name is not base64"));
  // The base64 is well formed here; it is the decoded byte 0xff that is not UTF-8.
  EXPECT_TRUE(is_error(r.raw("originals_open_in_app", "x", {{"x-file-name", b64("\xff.txt")}}), "x-file-name is not text"));
  EXPECT_TRUE(is_error(r.call("originals_open_in_app", "{}"), "expected the file's bytes"));
}

TEST(SaveCopy, AsksWithTheCleanedNameAndWritesTheChosenFile) {
  Running r;
  // With no answer set the dialog chooses nothing, and the reply is false, not an error. The
  // dialog is still offered the cleaned name.
  EXPECT_EQ(r.raw("originals_save_copy", "bytes", {{"x-file-name", b64("a/b:c.txt")}}).body, "false");
  EXPECT_EQ(r.dialogs->asked(), std::vector<std::string>{"bc.txt"});
  const fs::path chosen = r.dir / "chosen.txt";
  // The old content is longer than the new, so a save that did not truncate the file would leave
  // its tail behind.
  std::ofstream(chosen) << "older and longer content";
  r.dialogs->answer(chosen);
  EXPECT_EQ(r.raw("originals_save_copy", "bytes", {{"x-file-name", b64("c.txt")}}).body, "true");
  std::ifstream in(chosen);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "bytes");
  r.dialogs->answer(r.dir / "missing" / "x.txt");
  EXPECT_TRUE(is_error(r.raw("originals_save_copy", "b", {{"x-file-name", b64("x.txt")}}),
                       "could not save the copy: No such file or directory"));
  // A failure of the dialog itself is passed on as it stands, without the "could not save the
  // copy" in front that a failed write gets.
  r.dialogs->answer(std::unexpected(std::string("the chosen location is not a file")));
  EXPECT_TRUE(is_error(r.raw("originals_save_copy", "b", {{"x-file-name", b64("x.txt")}}),
                       "the chosen location is not a file"));
}

}  // namespace
