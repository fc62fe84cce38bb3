// Synced bundles end to end: record reading, the canonical digest against an independent
// oracle, strict signatures made by OpenSSL's command-line tool, and staging on a real store.

#include <sodium.h>
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "store_test_util.hpp"
#include "velmorrith/local-retrieval/bundle_parts.hpp"
#include "velmorrith/support/base64.hpp"
#include "velmorrith/support/hash.hpp"
#include "velmorrith/support/json.hpp"
#include "velmorrith/support_testing/command_output.hpp"

namespace velmorrith::bundle_parts {
namespace {

using store::testing::make_temp_dir;
using store::testing::must;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

// Opens in binary so DER keys and raw signatures come back byte for byte. A file that cannot be
// opened reads as an empty string, so callers notice it through a size check or a failed
// comparison.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole file. The stream closes when the function returns, so a command started
// afterwards sees all the bytes; sign_raw and python_digests depend on that order.
void spit(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A command that exits with another status than 0 marks the test failed but does not stop it, and
// whatever it printed is still returned.
std::string run(const std::string& command) {
  auto r = velmorrith::testing::run_command(command);
  EXPECT_EQ(r.status, 0) << command;
  return r.out;
}

// An Ed25519 key made and used by OpenSSL's tool, independent of the library under test.
class OpensslSigner {
 public:
  // Generates the private key, then exports the public half as DER. For Ed25519 that encoding is a
  // 12-byte header followed by the 32 raw key bytes, hence the size of 44 and the cut at 44 - 32 =
  // 12.
  OpensslSigner() : dir_(make_temp_dir()) {
    run("openssl genpkey -algorithm ed25519 -out " + (dir_ / "key.pem").string() + " 2>&1");
    run("openssl pkey -in " + (dir_ / "key.pem").string() + " -pubout -outform DER -out " +
        (dir_ / "pub.der").string() + " 2>&1");
    std::string der = slurp(dir_ / "pub.der");
    EXPECT_EQ(der.size(), 44u);
    raw_public_ = der.substr(der.size() - 32);
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~OpensslSigner() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Gives the 32 raw bytes as 64 hex digits, the form decode_public_key and verify_manifest take.
  std::string public_hex() const {
    return hash::to_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(raw_public_.data()), 32));
  }
  const std::string& raw_public() const { return raw_public_; }
  // Returns the raw signature, 64 bytes for Ed25519. The -rawin flag hands the tool the message
  // itself, not a digest made beforehand. Each call overwrites the same "msg" and "sig" files in
  // the signer's folder, so two calls must not run at the same time, even though the method is
  // const.
  std::string sign_raw(std::string_view message) const {
    spit(dir_ / "msg", message);
    run("openssl pkeyutl -sign -rawin -inkey " + (dir_ / "key.pem").string() + " -in " + (dir_ / "msg").string() +
        " -out " + (dir_ / "sig").string() + " 2>&1");
    return slurp(dir_ / "sig");
  }
  std::string sign(std::string_view message) const { return support::base64_encode(sign_raw(message)); }

 private:
  fs::path dir_;
  std::string raw_public_;
};

// One key for the whole process, generated at the first call. make_bundle signs with it and the
// tests verify with it, so a bundle made in one helper checks out against the key another one
// returns.
const OpensslSigner& signer() {
  static const OpensslSigner s;
  return s;
}

// Base64 of a vector that is 1 at `axis` and 0 elsewhere, so chunks with different axes below `n`
// get different vectors. The axis wraps: 400 with n = 384 sets element 16. The default gives 384 *
// 4 = 1536 bytes, or 2048 characters; another `n` makes a vector of the wrong dimension, and the
// check on `n` avoids a modulo by zero.
std::string embedding_b64(std::size_t axis, std::size_t n = 384) {
  std::vector<float> v(n, 0.0f);
  if (n) v[axis % n] = 1.0f;
  return support::base64_encode(std::string_view(reinterpret_cast<const char*>(v.data()), v.size() * 4));
}

// Here `axis` serves twice, as the chunk's ordinal and as the direction of its default vector.
// Passing `embedding` replaces that vector with any text, malformed ones included; an empty string
// selects the default. The optional members page, code and read_with_cloud are left out.
std::string chunk_json(const std::string& id, const std::string& path, std::size_t axis,
                       const std::string& embedding = "") {
  json::Writer w;
  w.begin_object();
  w.key("id").value(id);
  w.key("relative_path").value(path);
  w.key("ordinal").value(static_cast<std::int64_t>(axis));
  // Tests lean on the word "topic": one alters its first letter to damage a part without changing
  // its length, another counts full-text hits on it.
  w.key("text").value("bundle text about topic " + id);
  w.key("context_header").value("# " + path);
  w.key("embedding_base64").value(embedding.empty() ? embedding_b64(axis) : embedding);
  w.end_object();
  return w.take();
}

// Joins ready-made chunk objects without any white space. No chunks gives {"chunks":[]}, which is
// still a readable part.
std::string part_json(const std::vector<std::string>& chunks) {
  std::string out = "{\"chunks\":[";
  for (std::size_t i = 0; i < chunks.size(); ++i) out += (i ? "," : "") + chunks[i];
  return out + "]}";
}

// A manifest for the given part texts, with `tweak` applied before it is hashed and signed.
struct Bundle {
  // make_bundle fills, hashes and signs these. Tests then change fields of a copy, and since
  // text() writes whatever the fields hold when it is called, such a change goes out under the old
  // hash and signature unless the test renews them.
  PartsManifest manifest;
  std::vector<std::string> parts;
  std::string signature;
  std::string extra_member;  // raw JSON member text added to the manifest object, unsigned

  std::string text() const {
    std::string m = write_manifest(manifest);
    // The manifest text ends in "}", so inserting before its last character puts the member inside
    // the object, after the declared ones.
    if (!extra_member.empty()) m.insert(m.size() - 1, "," + extra_member);
    return "{\"manifest\":" + m + ",\"signature_base64\":" + "\"" + signature + "\"}";
  }
};

// Builds the manifest from the part texts and signs it last. Because `tweak` runs before the
// digest is taken, a tweaked manifest still carries a matching hash and a good signature, and a
// refusal has to come from the consistency rules. To get a bad hash or signature, change the
// returned bundle instead.
Bundle make_bundle(std::string kb, std::vector<std::string> parts,
                   const std::function<void(PartsManifest&)>& tweak = nullptr) {
  Bundle b;
  b.parts = std::move(parts);
  b.manifest.format = 2;
  b.manifest.knowledge_base_id = std::move(kb);
  // Comes back as the first number of the summary finish() returns, as in {7, 5, 2} for
  // three_parts().
  b.manifest.index_version = 7;
  b.manifest.embedding_model_id = "all-MiniLM-L6-v2";
  for (std::size_t i = 0; i < b.parts.size(); ++i) {
    auto part = read_part(b.parts[i]);
    EXPECT_TRUE(part.has_value());
    PartEntry e;
    e.ordinal = static_cast<std::uint32_t>(i);
    // Count, size and hash all describe the exact part text, so changing even white space in
    // `parts` afterwards breaks the match.
    e.chunk_count = part ? part->chunks.size() : 0;
    e.bytes = b.parts[i].size();
    e.sha256 = hash::sha256_hex(b.parts[i]);
    b.manifest.chunk_count += e.chunk_count;
    b.manifest.parts.push_back(e);
  }
  if (tweak) tweak(b.manifest);
  b.manifest.manifest_hash = manifest_digest(b.manifest);
  // What gets signed is the digest's hex text, not the 32 bytes it stands for.
  b.signature = signer().sign(b.manifest.manifest_hash);
  return b;
}

// Three parts of 2, 1 and 2 chunks over two documents.
Bundle three_parts(std::string kb = "kb") {
  // The number in each chunk id is also its ordinal and axis. c4 goes back to a.md after b.md has
  // begun, so one document's chunks are spread over the first and the last part, and counting
  // documents per part would give 4 where the summary must say 2.
  return make_bundle(std::move(kb), {part_json({chunk_json("c0", "a.md", 0), chunk_json("c1", "a.md", 1)}),
                                     part_json({chunk_json("c2", "b.md", 2)}),
                                     part_json({chunk_json("c3", "b.md", 3), chunk_json("c4", "a.md", 4)})});
}

// Turns success into the text "<ok>", so a single EXPECT_EQ covers both outcomes and prints the
// error when success was expected.
std::string error_text(const auto& result) { return result.has_value() ? "<ok>" : result.error().text(); }

// ---------------------------------------------------------------------------------------------
// Reading

TEST(BundleRecords, ReadingRulesAsATable) {
  // One float is enough here: reading a part does not check the vector's dimension, which is left
  // to staging.
  const std::string emb = embedding_b64(0, 1);
  struct Case {
    std::string json;
    std::string error;  // empty: reads
  };
  // Has no braces, so each case can append members before closing the object.
  const std::string base = R"("id":"c","relative_path":"p","ordinal":1,"text":"t","context_header":"h","embedding_base64":")" + emb + "\"";
  // The cases pin the reading rules. Unknown members are skipped even when repeated, while a known
  // one may appear once. A chunk may also be an array of its nine fields in declared order; there
  // the optional ones must be written out, so six elements fail although an object with the same
  // six fields reads. Integers are checked at the edge of their type: page 4294967295 reads,
  // 4294967296 does not, and 1.0 is not an integer.
  const std::vector<Case> chunk_cases = {
      {"{" + base + "}", ""},
      {"{" + base + R"(,"page":null,"code":null})", ""},
      {"{" + base + R"(,"zzz":{"any":[1,{"x":null}]},"zzz":5})", ""},
      {std::string(R"({"id":"c","relative_path":"p","ordinal":1,"text":"t","embedding_base64":""})"), "missing field `context_header`"},
      {"{" + base + R"(,"id":"again"})", "duplicate field `id`"},
      {R"(["c","p",-1,"t","h",")" + emb + R"(",null,null,false])", ""},
      {R"(["c","p",1,"t","h",")" + emb + R"("])", "invalid length 6, expected struct BundleChunk with 9 elements"},
      {R"({"id":"c","relative_path":"p","ordinal":9223372036854775808,"text":"t","context_header":"h","embedding_base64":""})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"{" + base + R"(,"page":4294967295})", ""},
      {"{" + base + R"(,"page":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"{" + base + R"(,"page":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {"{" + base + R"(,"code":{"language":"go","line_start":1}})", "missing field `line_end`"},
  };
  for (const Case& c : chunk_cases) {
    auto read = read_part("{\"chunks\":[" + c.json + "]}");
    if (c.error.empty()) {
      EXPECT_TRUE(read.has_value()) << c.json << ": " << read.error();
    } else {
      // Stops the test here, because asking for error() on a successful read would be invalid.
      ASSERT_FALSE(read.has_value()) << c.json;
      EXPECT_EQ(read.error(), c.error) << c.json;
    }
  }
  // Absent and null optionals read the same; -1 is a legal ordinal.
  auto plain = read_part("{\"chunks\":[{" + base + "}]}");
  auto nulls = read_part("{\"chunks\":[{" + base + R"(,"page":null,"code":null,"read_with_cloud":null}]})");
  ASSERT_TRUE(plain && nulls);
  EXPECT_EQ(plain->chunks[0], nulls->chunks[0]);
  EXPECT_EQ(plain->chunks[0].page, std::nullopt);
  EXPECT_FALSE(plain->chunks[0].read_with_cloud);
  // The full array form with every optional filled: page 3, a nested array for the code lines,
  // then the cloud flag.
  auto arr = read_part(R"({"chunks":[["c","p",-1,"t","h",")" + emb + R"(",3,["go",1,2],true]]})");
  ASSERT_TRUE(arr.has_value()) << arr.error();
  EXPECT_EQ(arr->chunks[0].ordinal, -1);
  EXPECT_EQ(arr->chunks[0].code, (BundleCode{"go", 1, 2}));
  EXPECT_TRUE(arr->chunks[0].read_with_cloud);

  // A part may be an array too, with its list of chunks as the one element. Too few and too many
  // elements give different messages.
  EXPECT_EQ(read_part(R"([])").error(), "invalid length 0, expected struct BundlePart with 1 element");
  EXPECT_EQ(read_part(R"([[],"y"])").error(), "invalid length 2, expected fewer elements in array");
  // White space after the part is accepted; a second JSON value after it, as in the next check, is
  // not.
  EXPECT_EQ(read_part("{\"chunks\":[]}\n \t\r").has_value(), true);
  EXPECT_FALSE(read_part("{\"chunks\":[]}{\"chunks\":[]}").has_value());
  EXPECT_EQ(read_part("{\"chunks\":5}").error(), "invalid type: integer `5`, expected a sequence");
}

TEST(BundleRecords, PartEntryRangesImageRefAndCloudPages) {
  // The ordinal is pasted in as raw text, so the cases can hold numbers that no uint32 could.
  // read_manifest looks at shape and ranges alone: ordinal 4294967295 in first place and a sha256
  // of "x" both read, and it is verify_manifest that judges whether the parts fit together.
  auto entry = [](std::string ordinal) {
    return read_manifest(R"({"format":2,"knowledge_base_id":"k","index_version":1,"embedding_model_id":"m",)"
                         R"("chunk_count":1,"parts":[{"ordinal":)" + ordinal +
                         R"(,"chunk_count":1,"bytes":1,"sha256":"x"}],"manifest_hash":"h"})");
  };
  EXPECT_TRUE(entry("4294967295").has_value());
  EXPECT_EQ(entry("4294967296").error(), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(entry("-1").error(), "invalid value: integer `-1`, expected u32");

  // The parse result is used unchecked, so the texts given here must be valid JSON; the errors
  // under test come from turning the value into a record.
  auto image = [](std::string text) { return read_image_ref(*json::parse(text)); };
  EXPECT_EQ(image(R"({"figure":false,"index":0})"), (ImageRef{false, 0}));
  EXPECT_EQ(image("[false,0]"), (ImageRef{false, 0}));
  EXPECT_EQ(image(R"({"figure":true,"index":-1})").error(), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(image("[true]").error(), "invalid length 1, expected struct ImageRef with 2 elements");
  EXPECT_EQ(image(R"({"index":3})").error(), "missing field `figure`");

  // The page numbers skip 2 and one text holds quotes, so the round trip shows that numbers are
  // kept as given and escapes are undone.
  store::CloudPages pages{"model-x", {{1, "page one"}, {3, "three \"quoted\""}}};
  const std::string stored = write_cloud_pages(pages);
  EXPECT_EQ(stored, R"({"model_id":"model-x","pages":[{"page":1,"text":"page one"},{"page":3,"text":"three \"quoted\""}]})");
  EXPECT_EQ(read_cloud_pages(stored), pages);
  // The closing brace is missing, so stored text that was cut short is refused and not read as far
  // as it goes.
  EXPECT_EQ(read_cloud_pages(R"({"model_id":"m","pages":[{"page":1,"text":"t"}])").has_value(), false);
  EXPECT_EQ(read_cloud_page(*json::parse(R"("page one")")).error(),
            "invalid type: string \"page one\", expected struct CloudPage");
}

TEST(BundleRecords, StoredManifestIsCompactInDeclaredOrderAndReadsBack) {
  PartsManifest m;
  m.format = 2;
  m.knowledge_base_id = "kb";
  // The largest 64-bit value. Passing it through a double would round it up to
  // 18446744073709551616, so both writer and reader have to keep it as an integer.
  m.index_version = 18446744073709551615ull;
  m.embedding_model_id = "e/\"x\"";
  // The quote must come out escaped and the slash must not, as the expected text shows.
  m.chunk_count = 3;
  m.parts = {{0, 3, 120, std::string(64, 'a')}};
  m.manifest_hash = std::string(64, 'b');
  const std::string text = write_manifest(m);
  EXPECT_EQ(text, R"({"format":2,"knowledge_base_id":"kb","index_version":18446744073709551615,)"
                  R"("embedding_model_id":"e/\"x\"","chunk_count":3,"parts":[{"ordinal":0,"chunk_count":3,)"
                  R"("bytes":120,"sha256":")" + std::string(64, 'a') + R"("}],"manifest_hash":")" +
                      std::string(64, 'b') + "\"}");
  EXPECT_EQ(read_manifest(text), m);
}

// ---------------------------------------------------------------------------------------------
// Digest and signatures

// The digests of manifest objects by python's json module, one process for all of them.
std::vector<std::string> python_digests(const std::vector<std::string>& manifest_objects) {
  // Returns one digest for each object, in the order given, so the result can be compared with the
  // library's list as a whole. The file names are passed to the shell unquoted, which needs a
  // temporary folder whose path has no spaces.
  fs::path dir = make_temp_dir();
  std::string args;
  for (std::size_t i = 0; i < manifest_objects.size(); ++i) {
    const fs::path file = dir / ("m" + std::to_string(i) + ".json");
    spit(file, manifest_objects[i]);
    args += " " + file.string();
  }
  // States the canonical form separately from the library: six manifest members and four members
  // per part, keys sorted, no white space, characters beyond ASCII left as UTF-8. manifest_hash is
  // left out because it holds the digest itself, and unknown members drop out because only the
  // listed keys are copied.
  spit(dir / "oracle.py",
       "import hashlib, json, sys\n"
       "for path in sys.argv[1:]:\n"
       "    m = json.loads(open(path, encoding='utf-8').read())\n"
       "    keep = ['chunk_count', 'embedding_model_id', 'format', 'index_version', 'knowledge_base_id', 'parts']\n"
       "    c = {k: m[k] for k in keep}\n"
       "    c['parts'] = [{k: p[k] for k in ['bytes', 'chunk_count', 'ordinal', 'sha256']} for p in m['parts']]\n"
       "    s = json.dumps(c, sort_keys=True, separators=(',', ':'), ensure_ascii=False)\n"
       "    print(hashlib.sha256(s.encode('utf-8')).hexdigest())\n");
  std::istringstream out(run("python3 " + (dir / "oracle.py").string() + args));
  std::vector<std::string> digests;
  for (std::string line; std::getline(out, line);) digests.push_back(line);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return digests;
}

TEST(BundleDigest, AgreesWithAnIndependentCanonicalForm) {
  std::string controls;
  for (char c = 1; c < 0x20; ++c) controls.push_back(c);
  // Strings on which JSON writers differ: slashes, the delete character, the U+2028 and U+2029
  // separators and characters beyond the basic plane may be escaped or left alone, and each choice
  // would give another digest.
  const std::vector<std::string> model_ids = {
      "plain", "quote\" and back\\slash", "slash/inside", controls, "del\x7f", "sep\u2028ara\u2029tor",
      "beyond \U0001F600 bmp \U00010348", "",
  };
  std::vector<std::string> texts;
  std::vector<std::string> ours;
  for (const std::string& id : model_ids) {
    PartsManifest m;
    m.format = 2;
    m.knowledge_base_id = "kb-\xc3\xa9";
    m.index_version = 42;
    m.embedding_model_id = id;
    m.chunk_count = 5;
    // A size above 32 bits and a sha256 that is no hash at all: the digest covers the values as
    // they are and does not judge them.
    m.parts = {{0, 2, 10, std::string(64, '0')}, {1, 3, 4294967296ull, "ab\"c"}};
    m.manifest_hash = "unused";
    texts.push_back(write_manifest(m));
    ours.push_back(manifest_digest(m));
  }
  // A producer that escaped what it need not, and added a member: the same values, the same
  // digest.
  const std::string escaped =
      R"({"format":2,"knowledge_base_id":"caf\u00e9\/x","index_version":1,"embedding_model_id":"a\/b",)"
      R"("chunk_count":0,"parts":[],"manifest_hash":"","unknown":{"nested":[1,2]}})";
  auto read = read_manifest(escaped);
  ASSERT_TRUE(read.has_value()) << read.error();
  // Reading has already undone the escapes, so the digest is taken over the characters and not
  // over the producer's spelling of them.
  EXPECT_EQ(read->knowledge_base_id, "caf\xc3\xa9/x");
  texts.push_back(escaped);
  ours.push_back(manifest_digest(*read));
  // Compares nine digests, eight model ids and the escaped manifest. If the script fails it prints
  // fewer lines, and the lists differ in length.
  EXPECT_EQ(ours, python_digests(texts));
}

TEST(BundleDigest, HashSignatureAndUnknownMembers) {
  const std::string key = signer().public_hex();
  Bundle b = three_parts();
  ASSERT_TRUE(verify_manifest(b.text(), key).has_value()) << error_text(verify_manifest(b.text(), key));

  // An unknown member is neither read nor hashed.
  Bundle extra = b;
  extra.extra_member = R"("publisher_note":{"any":["thing",1,null]})";
  EXPECT_EQ(verify_manifest(extra.text(), key), verify_manifest(b.text(), key));

  // The right digest in upper case is not the declared digest.
  Bundle upper = b;
  for (char& c : upper.manifest.manifest_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Signed again over the upper-case text, so the signature is good and the refusal can come only
  // from comparing the hashes.
  upper.signature = signer().sign(upper.manifest.manifest_hash);
  EXPECT_EQ(error_text(verify_manifest(upper.text(), key)),
            "bundle manifest hash does not match its declared hash -- corrupt or tampered download");

  // A changed field after signing: hash mismatch; a signature of another text: signature error.
  Bundle changed = b;
  changed.manifest.index_version = 8;
  EXPECT_EQ(verify_manifest(changed.text(), key).error().kind(), BundleError::Kind::ManifestHashMismatch);
  Bundle forged = b;
  forged.signature = signer().sign("something else");
  EXPECT_EQ(error_text(verify_manifest(forged.text(), key)),
            "bundle signature verification failed -- rejecting an unsigned or tampered bundle");
  // Upper-case key digits are the same key.
  std::string upper_key = key;
  for (char& c : upper_key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verify_manifest(b.text(), upper_key).has_value());
  // A bad key is reported before a bad manifest.
  EXPECT_EQ(error_text(verify_manifest("not json", "")), "public key is not valid hex-encoded 32 raw Ed25519 bytes");
  // The key is good this time, so the reader's own message comes through behind the general one.
  // It names `format`, the first member the manifest lacks.
  EXPECT_EQ(error_text(verify_manifest("{\"manifest\":{}}", key)),
            "bundle manifest is not valid JSON: missing field `format`");
}

std::string hex_of(const std::vector<std::uint8_t>& bytes) { return hash::to_hex(bytes); }

// Uses the decoded value unchecked, so it must be given valid hex.
std::vector<std::uint8_t> bytes_of_hex(std::string_view hex) { return *hash::from_hex(hex); }

TEST(BundleDigest, StrictKeysAndSignaturesAreRefused) {
  // libsodium answers 0 the first time and 1 when it was already set up, so both count as success.
  // It has to run before the point addition below.
  ASSERT_GE(sodium_init(), 0);
  const std::string key_hex = signer().public_hex();
  auto key = decode_public_key(key_hex);
  ASSERT_TRUE(key.has_value());
  const std::string digest = std::string(64, 'e');

  // Keys: the identity, the other small-order points, a mixed-order point, non-canonical
  // encodings, wrong lengths and characters.
  const std::vector<std::string> small_order = {
      "0100000000000000000000000000000000000000000000000000000000000000",  // identity
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
      "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
      "0000000000000000000000000000000000000000000000000000000000000080",  // order 4
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",  // order 8
  };
  // The real key plus a point of order 8. The sum lies on the curve and is not itself of small
  // order, so it gets past a list of known bad points; only a check that the key belongs to the
  // prime-order subgroup refuses it.
  std::vector<std::uint8_t> mixed(32);
  auto real = bytes_of_hex(key_hex);
  auto order8 = bytes_of_hex(small_order[4]);
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), real.data(), order8.data()), 0);
  std::vector<std::string> refused = small_order;
  refused.push_back(hex_of(mixed));
  // The field prime p is 2^255 - 19. Writing y as p or p + 1 encodes 0 or 1 a second way, so a
  // decoder that quietly reduces y would take these for points already in the list above.
  refused.push_back("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");  // y = p
  refused.push_back("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");  // y = p + 1
  // Wrong lengths and characters: an odd 63 digits, 33 bytes, 31 bytes, then 64 characters of
  // which the first is not a hex digit.
  refused.push_back(key_hex.substr(0, 63));
  refused.push_back(key_hex + "00");
  refused.push_back(key_hex.substr(0, 62));
  refused.push_back("g" + key_hex.substr(1));
  refused.push_back("");
  for (const std::string& k : refused) {
    EXPECT_EQ(error_text(decode_public_key(k)), "public key is not valid hex-encoded 32 raw Ed25519 bytes") << k;
  }

  const std::string good = signer().sign(digest);
  // The signature passes as made, which shows that the key and digest used below are good.
  ASSERT_TRUE(verify_signature(digest, digest, good, *key).has_value());
  auto sig = *support::base64_decode(good);

  // S + L: the same signature with a non-canonical scalar.
  static const std::uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                      0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                      0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // A signature is R in the first 32 bytes and the scalar S in the last 32, lowest byte first.
  // Adding the group order L leaves S the same modulo L, so a verifier that reduces the scalar
  // would accept it. The loop adds byte by byte with carry: 0xff + 0xed = 0x1ec stores 0xec and
  // carries 1.
  std::vector<std::uint8_t> high = sig;
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned v = high[32 + i] + kL[i] + carry;
    high[32 + i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  // S is below L and L is below 2^253, so the sum fits in 32 bytes. A carry left over would mean
  // the altered scalar is not S + L.
  ASSERT_EQ(carry, 0u);
  // A small-order R with S = 0.
  std::vector<std::uint8_t> small_r(64, 0);
  // R becomes the encoding of the identity point, 01 followed by zeros, while S stays 0.
  small_r[0] = 1;
  // A real signature by the same key, but over 32 raw hash bytes in place of the hex text. The
  // temporary hash lives until the whole expression ends, so the view into it is still valid while
  // sign_raw runs.
  const std::string raw_digest_sig =
      support::base64_encode(signer().sign_raw(std::string_view(reinterpret_cast<const char*>(hash::sha256(digest).data()), 32)));
  std::string spaced = good;
  // A decoder that skips white space would still get the good signature out of this.
  spaced.insert(8, " ");
  const std::vector<std::string> bad_signatures = {
      support::base64_encode(high),
      support::base64_encode(small_r),
      raw_digest_sig,
      spaced,
      good.substr(0, good.size() - 2) + "==",  // "==" where the text needs one pad
      good.substr(0, good.size() - 1),         // padding dropped
      support::base64_encode(std::vector<std::uint8_t>(sig.begin(), sig.begin() + 63)),
  };
  for (const std::string& s : bad_signatures) {
    EXPECT_EQ(verify_signature(digest, digest, s, *key).error().kind(), BundleError::Kind::SignatureInvalid) << s;
  }
}

// ---------------------------------------------------------------------------------------------
// Staging on a real store

class BundleStagingTest : public store::testing::StoreTest {
 protected:
  std::string key() const { return signer().public_hex(); }
  auto begin_bundle(const Bundle& b, std::string_view kb = "kb") { return begin(s(), kb, b.text(), key()); }
  // Takes the text from b.parts, so `i` must be the index of an existing part; a test for an
  // ordinal past the end calls stage_part itself.
  auto stage(const Bundle& b, std::uint32_t i, std::string_view kb = "kb") { return stage_part(s(), kb, i, b.parts[i]); }
};

// Each tweaked manifest is hashed and signed after the change, so verification reaches the rules
// about the parts. The two parts hold one chunk each, and the tweaks move the total along with an
// entry, 2 + 1999 = 1 + 2000, so that just one rule is broken at a time. A count of 2000 passes
// although the part holds one chunk, since the part texts are not looked at here.
TEST_F(BundleStagingTest, ManifestConsistencyRules) {
  struct Case {
    std::string name;
    std::function<void(PartsManifest&)> tweak;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"format 1", [](PartsManifest& m) { m.format = 1; }, false},
      {"format 3", [](PartsManifest& m) { m.format = 3; }, false},
      {"ordinal 2 at position 1", [](PartsManifest& m) { m.parts[1].ordinal = 2; }, false},
      {"chunk_count 0", [](PartsManifest& m) { m.chunk_count -= m.parts[1].chunk_count; m.parts[1].chunk_count = 0; }, false},
      {"chunk_count 2000", [](PartsManifest& m) { m.chunk_count += 1999; m.parts[1].chunk_count = 2000; }, true},
      {"chunk_count 2001", [](PartsManifest& m) { m.chunk_count += 2000; m.parts[1].chunk_count = 2001; }, false},
      {"sum differs", [](PartsManifest& m) { m.chunk_count += 1; }, false},
  };
  const std::vector<std::string> parts = {part_json({chunk_json("c0", "a.md", 0)}), part_json({chunk_json("c1", "a.md", 1)})};
  for (const Case& c : cases) {
    Bundle b = make_bundle("kb", parts, c.tweak);
    auto verified = verify_manifest(b.text(), key());
    if (c.passes) {
      EXPECT_TRUE(verified.has_value()) << c.name << ": " << error_text(verified);
    } else {
      EXPECT_EQ(error_text(verified), "bundle manifest is not valid JSON: the parts do not match the manifest") << c.name;
    }
  }
  // No parts and a total of 0 agree with each other, so an empty base is a valid bundle.
  Bundle empty = make_bundle("kb", {});
  EXPECT_TRUE(verify_manifest(empty.text(), key()).has_value());
  // Properly signed for "other" but begun as "kb". The refusal must leave no staging behind, which
  // the last check confirms.
  Bundle other = three_parts("other");
  EXPECT_EQ(error_text(begin_bundle(other)), "bundle manifest is not valid JSON: the manifest is for another knowledge base");
  EXPECT_FALSE(must(s().staged_bundle("kb")).has_value());
}

// Follows one sync from begin to finish. The store remembers the next expected ordinal, which
// moves on only when a part is accepted, so parts can be neither skipped nor repeated, while a
// refused one can be sent again.
TEST_F(BundleStagingTest, PartsInOrderThenFinishMakesTheBaseLive) {
  Bundle b = three_parts();
  ASSERT_EQ(error_text(begin_bundle(b)), "<ok>");
  EXPECT_EQ(error_text(stage(b, 1)), "bundle part 1 is not the part expected next (0)");
  EXPECT_EQ(stage(b, 0), 2u);
  EXPECT_EQ(error_text(stage(b, 0)), "bundle part 0 is not the part expected next (1)");

  // A part with one byte changed and the same length, then the right one.
  std::string tampered = b.parts[1];
  // The length stays the same and the JSON stays valid, so the hash is what catches the change.
  tampered[tampered.find("topic")] = 'T';
  EXPECT_EQ(error_text(stage_part(s(), "kb", 1, tampered)),
            "bundle part 1 does not match its signed hash -- corrupt or tampered download");
  // The trailing space would be harmless to the JSON reader, but the hash covers the exact bytes
  // received.
  EXPECT_EQ(error_text(stage_part(s(), "kb", 1, b.parts[1] + " ")),
            "bundle part 1 does not match its signed hash -- corrupt or tampered download");
  EXPECT_EQ(q("SELECT COUNT(*) FROM bundle_staging_chunks"), 2);
  EXPECT_EQ(stage(b, 1), 1u);

  EXPECT_EQ(error_text(finish(s(), "kb", "Team base")), "bundle is missing parts: 2 of 3 staged");
  EXPECT_EQ(stage(b, 2), 2u);
  EXPECT_EQ(error_text(stage(b, 2)), "bundle part 2 is not the part expected next (3)");
  // Ordinal 3 equals the next expected number, yet the manifest has just three parts, 0 to 2. The
  // same message is used, so both numbers in it are 3.
  EXPECT_EQ(error_text(stage_part(s(), "kb", 3, "x")), "bundle part 3 is not the part expected next (3)");
  auto summary = finish(s(), "kb", "Team base");
  ASSERT_TRUE(summary.has_value()) << error_text(summary);
  // Version 7, five chunks, two documents: a.md and b.md.
  EXPECT_EQ(*summary, (BundleSummary{7, 5, 2}));
  EXPECT_EQ(q("SELECT COUNT(*) FROM chunks WHERE source_id = 'kb' AND origin = 'synced_bundle'"), 5);
  EXPECT_EQ(qt("SELECT context_header FROM chunks WHERE id = 'c2'"), "# b.md");
  // The vector is stored as plain 4-byte floats, 1536 bytes in all.
  EXPECT_EQ(q("SELECT length(embedding) FROM chunk_vectors WHERE chunk_id = 'c4'"), 384 * 4);
  // A successful finish uses up the staging, so a second one finds nothing to do.
  EXPECT_EQ(error_text(finish(s(), "kb", "Team base")), "no bundle is being synced for this knowledge base");
}

TEST_F(BundleStagingTest, FailedStepsWriteNothing) {
  // Valid base64, but its 6 bytes are one and a half floats.
  const std::string bad = support::base64_encode(std::string_view("\x01\x02\x03\x04\x05\x06", 6));
  // The sound chunk c6 comes before the bad c7, so finding no staged rows afterwards shows that a
  // part is written whole or not at all.
  Bundle b = make_bundle("kb", {part_json({chunk_json("c6", "a.md", 6), chunk_json("c7", "a.md", 7, bad)})});
  ASSERT_TRUE(begin_bundle(b).has_value());
  EXPECT_EQ(error_text(stage(b, 0)),
            "chunk c7 has a malformed embedding_base64 field -- not valid base64 or not a whole number of f32s");
  EXPECT_EQ(q("SELECT COUNT(*) FROM bundle_staging_chunks"), 0);
  EXPECT_EQ(q("SELECT next_part FROM bundle_staging"), 0);

  // A vector holding a NaN or an infinity, anywhere in it, is refused like a malformed one: no
  // score could rank it.
  for (std::size_t at : {0u, 383u}) {
    // The first and the last element are tried, so a check that looks at just one end would be
    // caught. Each round begins a new bundle, which replaces the staging of the round before.
    for (float bad_value : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()}) {
      std::vector<float> v(384, 0.0f);
      v[0] = 1.0f;
      v[at] = bad_value;
      const std::string b64 =
          support::base64_encode(std::string_view(reinterpret_cast<const char*>(v.data()), v.size() * 4));
      EXPECT_FALSE(decode_embedding(b64)) << at << " " << bad_value;
      Bundle not_finite = make_bundle("kb", {part_json({chunk_json("c9", "a.md", 1, b64)})});
      ASSERT_TRUE(begin_bundle(not_finite).has_value());
      EXPECT_EQ(error_text(stage(not_finite, 0)),
                "chunk c9 has a malformed embedding_base64 field -- not valid base64 or not a whole number of f32s");
      EXPECT_EQ(q("SELECT COUNT(*) FROM bundle_staging_chunks"), 0);
    }
  }
  // The largest finite values are vectors like any other.
  {
    // Squaring these values overflows a float to infinity, so the check must test each element and
    // not the vector's length. The smallest denormal has to survive the round trip too.
    std::vector<float> v(384, std::numeric_limits<float>::max());
    v[1] = -std::numeric_limits<float>::max();
    v[2] = std::numeric_limits<float>::denorm_min();
    auto decoded =
        decode_embedding(support::base64_encode(std::string_view(reinterpret_cast<const char*>(v.data()), v.size() * 4)));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, v);
  }

  // A vector of the wrong dimension and a part that holds another number of chunks.
  Bundle short_vector = make_bundle("kb", {part_json({chunk_json("c8", "a.md", 1, embedding_b64(0, 383))})});
  ASSERT_TRUE(begin_bundle(short_vector).has_value());
  EXPECT_EQ(stage(short_vector, 0).error().kind(), BundleError::Kind::MalformedEmbedding);
  // Entry and total are both set to 2, so the manifest is consistent and begin accepts it. The
  // difference shows once the part, with its one chunk, is read while staging.
  Bundle miscount = make_bundle("kb", {part_json({chunk_json("c0", "a.md", 0)})},
                                [](PartsManifest& m) { m.parts[0].chunk_count = 2; m.chunk_count = 2; });
  ASSERT_TRUE(begin_bundle(miscount).has_value());
  EXPECT_EQ(error_text(stage(miscount, 0)), "bundle manifest is not valid JSON: part 0 holds 1 chunks, its manifest entry 2");

  // Begin on a half-staged base starts it again.
  Bundle t = three_parts();
  ASSERT_TRUE(begin_bundle(t).has_value());
  ASSERT_TRUE(stage(t, 0).has_value());
  ASSERT_TRUE(begin_bundle(t).has_value());
  EXPECT_EQ(q("SELECT next_part FROM bundle_staging"), 0);
  EXPECT_EQ(q("SELECT COUNT(*) FROM bundle_staging_chunks"), 0);

  // A failed begin leaves the earlier staging as it was.
  ASSERT_TRUE(stage(t, 0).has_value());
  Bundle forged = t;
  forged.signature = signer().sign("x");
  EXPECT_FALSE(begin_bundle(forged).has_value());
  // Still 1, so the sync under way can go on from part 1: a bundle is verified before the old
  // staging is cleared.
  EXPECT_EQ(q("SELECT next_part FROM bundle_staging"), 1);

  // After a restart nothing is being synced.
  reopen();
  EXPECT_EQ(error_text(stage(t, 1)), "no bundle is being synced for this knowledge base");
}

TEST_F(BundleStagingTest, EmptyBundleAndRepeatedIds) {
  Bundle empty = make_bundle("kb", {});
  // With no parts to wait for, finish may follow begin directly.
  ASSERT_TRUE(begin_bundle(empty).has_value());
  auto done = finish(s(), "kb", "Empty");
  ASSERT_TRUE(done.has_value()) << error_text(done);
  EXPECT_EQ(*done, (BundleSummary{7, 0, 0}));

  Bundle live = three_parts();
  ASSERT_TRUE(begin_bundle(live).has_value());
  for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(stage(live, i).has_value());
  ASSERT_TRUE(finish(s(), "kb", "Base").has_value());

  // A bundle repeating a chunk id fails in the swap; the live base stays as it was.
  Bundle twice = make_bundle("kb", {part_json({chunk_json("d0", "a.md", 0), chunk_json("d0", "a.md", 1)})});
  // The repeated id is not noticed while staging; it fails when finish moves the chunks into the
  // live tables.
  ASSERT_TRUE(begin_bundle(twice).has_value());
  ASSERT_TRUE(stage(twice, 0).has_value());
  auto failed = finish(s(), "kb", "Base");
  ASSERT_FALSE(failed.has_value());
  // The failure is reported as a store error, not as a fault of the signature or the manifest.
  EXPECT_EQ(failed.error().kind(), BundleError::Kind::Store);
  EXPECT_THAT(qcol("SELECT id FROM chunks WHERE source_id = 'kb' ORDER BY id"), ElementsAre("c0", "c1", "c2", "c3", "c4"));
  // The full-text index must be rolled back together with the chunks. All five live texts contain
  // "topic", so five hits mean none was lost and none was added.
  EXPECT_EQ(fts_hits("chunks_fts", "topic"), 5);
}

TEST_F(BundleStagingTest, AGrantedFolderIsNeverReplacedAndStagingIsKept) {
  // The folder takes the same id the bundle is for, with one chunk of its own that has to survive.
  add_folder("kb", "/home/u/work");
  ASSERT_OK(s().replace_file_chunks(
      "kb", "notes.md", std::vector<store::ChunkRecord>{store::testing::prose("kb", "notes.md", "n1", "mine")},
      std::nullopt));
  Bundle b = three_parts();
  ASSERT_TRUE(begin_bundle(b).has_value());
  for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(stage(b, i).has_value());
  // Begin and staging accept the id, and the clash is refused at finish. All three parts and their
  // five chunks then stay staged, as the checks below show.
  EXPECT_EQ(error_text(finish(s(), "kb", "Remote")), "the knowledge base id belongs to a granted folder");
  EXPECT_THAT(qcol("SELECT id FROM chunks WHERE source_id = 'kb'"), ElementsAre("n1"));
  EXPECT_EQ(q("SELECT next_part FROM bundle_staging WHERE source_id = 'kb'"), 3);
  EXPECT_EQ(q("SELECT COUNT(*) FROM bundle_staging_chunks"), 5);
}

// Once the swap has committed, every read of the chunks fails; the finish still succeeds,
// because a committed swap is a success and the count was read inside its transaction.
struct FailReadsAfterCommit {
  // Shared by both callbacks: the commit hook sets it and the authorizer reads it, both through
  // the `self` pointer given at registration.
  bool committed = false;
  // SQLite calls this as a transaction is about to commit. Returning 0 lets the commit go ahead;
  // another value would turn it into a rollback.
  static int on_commit(void* self) {
    static_cast<FailReadsAfterCommit*>(self)->committed = true;
    return 0;
  }
  // SQLite asks this while it compiles a statement, so a refused read fails at prepare. For a read
  // the first name is the table; for other actions it can be null, hence the test before the
  // comparison.
  static int authorize(void* self, int action, const char* table, const char*, const char*, const char*) {
    const bool chunks = table != nullptr && std::string_view(table) == "chunks";
    return static_cast<FailReadsAfterCommit*>(self)->committed && action == SQLITE_READ && chunks ? SQLITE_DENY
                                                                                                 : SQLITE_OK;
  }
};

TEST_F(BundleStagingTest, ACommittedSwapIsASuccessWhateverFollows) {
  Bundle b = three_parts();
  ASSERT_TRUE(begin_bundle(b).has_value());
  for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(stage(b, i).has_value());
  // Installed only after staging, because the commits made by begin and stage would set the flag
  // early and the swap itself would then be refused its reads.
  FailReadsAfterCommit fault;
  sqlite3_commit_hook(db().raw(), &FailReadsAfterCommit::on_commit, &fault);
  sqlite3_set_authorizer(db().raw(), &FailReadsAfterCommit::authorize, &fault);
  auto summary = finish(s(), "kb", "Base");
  EXPECT_TRUE(fault.committed);
  EXPECT_FALSE(s().synced_files("kb").has_value());  // the injected fault is real
  // Both callbacks point at the local `fault`, so they are removed before it goes away, and ahead
  // of the ASSERT below, which could leave the test early. The last read of synced_files also
  // needs them gone.
  sqlite3_set_authorizer(db().raw(), nullptr, nullptr);
  sqlite3_commit_hook(db().raw(), nullptr, nullptr);
  ASSERT_TRUE(summary.has_value()) << error_text(summary);
  EXPECT_EQ(*summary, (BundleSummary{7, 5, 2}));
  EXPECT_EQ(must(s().synced_files("kb")).size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Hostile texts: random mutations never throw, crash or verify.

TEST(BundleFuzz, MutatedManifestsAndPartsAreRefusedCleanly) {
  Bundle b = three_parts();
  const std::string key = signer().public_hex();
  const std::string manifest = b.text();
  const std::string part = b.parts[0];
  // A fixed seed, used with plain remainders and no library distribution, repeats the same
  // mutations on every run and platform.
  std::mt19937 rng(20261217);
  const std::string alphabet = "{}[]\":,0123456789-.eE \\unlltrue\x80\xff\x00";
  int accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    // Odd rounds change the signed manifest and even rounds a part, 1500 of each, always starting
    // from the intact text.
    const std::string& base = (i % 2) ? manifest : part;
    std::string m = base;
    const int edits = 1 + static_cast<int>(rng() % 4);
    // An erase can empty the text; stopping there avoids a remainder by zero on the next line.
    for (int e = 0; e < edits && !m.empty(); ++e) {
      const std::size_t at = rng() % m.size();
      switch (rng() % 3) {
        case 0: m[at] = alphabet[rng() % alphabet.size()]; break;
        // Removes 1 to 8 bytes, or fewer when the text ends first.
        case 1: m.erase(at, 1 + rng() % 8); break;
        default: m.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
      }
    }
    if (i % 2) {
      auto v = verify_manifest(m, key);
      // Acceptance is not a failure in itself: a replacement can draw the very byte it overwrites
      // and leave the text unchanged. That is why the end of the test sets a limit and does not
      // demand zero.
      if (v) ++accepted;
    } else {
      (void)read_part(m);
    }
    (void)read_manifest(m);
    (void)read_signed_manifest(m);
  }
  // Only mutations of unsigned bytes (white space, an unknown member) can keep a signature valid.
  EXPECT_LT(accepted, 100);
}

}  // namespace
}  // namespace velmorrith::bundle_parts
