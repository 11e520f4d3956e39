// quv-cache export on scratch caches and hand-made archives: the DEFLATE
// decoder, the zip copy (every untouched entry's bytes as they were, the
// replaced ones stored, signature files left out), and the whole command
// over a jar and a directory, with its index and counts.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cache/cache_rules.h"
#include "cache/preinstrumented_index.h"
#include "export.h"
#include "inflate.h"
#include "md5_text.h"
#include "zip_copy.h"

namespace {

namespace fs = boost::filesystem;
using namespace quvcache;

// zlib's raw DEFLATE of sampleText(), at level 9: fixed and dynamic codes.
const char* const kFixed =
    "cbc9cc4b5530b052e0ca01310cad141293922b2aab205c233017220217348609021144c40449"
    "0459bba99502b24633b03208db1cc9648888059221c8ba2c510d87bad3006c34940377354208"
    "ee7228df18d574a828a6c31172a6f03031430d1443736ca1626881112c869638c2c5c8003560"
    "8c0c9142c6c80823688c8c71848d9109b6c03132450a1c23338cc03132470d1c230b6c816364"
    "89357000";
// Both hex streams must decode to exactly what sampleText() returns, so a change to that function
// needs new streams here and a new expected CRC in the first test.
const char* const kDynamic =
    "75904b0ec3200c44f73d0547c043f8dea6adbaa814759df4f46d3125b620120bfcc0a3d15b9f"
    "af87b1c55cd6df858ab9deeedbfee6117564d2a1fbc3ef61b20822d77d317231d46f7c8f2299"
    "491221722bebf0d6d3d6e836f4d607eacddbec747aa363f1e3cd7727414ba138b34269d042f9"
    "c40bac1603126680410ddc891b2c3339f0420ec2200751cb419ac9419ecaf900";

std::string sampleText() {
    std::string text;
    for (int i = 0; i < 30; ++i) {
        text += "line " + std::to_string(i) + ": ";
        for (int k = 0; k < i % 5; ++k) text += "abc";
        for (int k = 0; k < i % 3; ++k) text += "xyz";
        text += "\n";
    }
    return text;
}

// Takes two digits at a time. Testing hex[i] before hex[i + 1] keeps the loop inside the string,
// and a lone last digit is dropped.
Bytes fromHex(const char* hex) {
    Bytes b;
    for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return b;
}

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Puts the same text through three block types. The CRC comes first, as it shows that sampleText()
// still yields the text the streams were made from and that crc32Of, which ZipBuilder relies on,
// gives the known value.
TEST(Inflate, DecodesStoredFixedAndDynamicBlocks) {
    const Bytes text = bytesOf(sampleText());
    EXPECT_EQ(crc32Of(text.data(), text.size()), 1289170318u);
    // Stored: a final block of type 0 holding the bytes as they are.
    Bytes stored{0x01, static_cast<uint8_t>(text.size()), static_cast<uint8_t>(text.size() >> 8),
                 static_cast<uint8_t>(~text.size()), static_cast<uint8_t>(~text.size() >> 8)};
    // A stored block gives its length twice, low byte first and the second time with the bits
    // inverted: 560 is 0x0230, so the five header bytes read 01 30 02 cf fd. The length has 16
    // bits, which is why one block is enough for this text.
    stored.insert(stored.end(), text.begin(), text.end());
    for (const Bytes& stream : {stored, fromHex(kFixed), fromHex(kDynamic)}) {
        Bytes out;
        ASSERT_TRUE(inflateRaw(stream.data(), stream.size(), text.size(), &out));
        EXPECT_EQ(out, text);
        // Cut short, or asked to give less than it holds: refused.
        EXPECT_FALSE(inflateRaw(stream.data(), stream.size() - 1, text.size(), &out));
        EXPECT_FALSE(inflateRaw(stream.data(), stream.size(), text.size() - 1, &out));
    }
    Bytes out;
    // Bit 0 marks the final block and the next two bits give its type, so 0x07 is a final block of
    // the type that DEFLATE reserves.
    const Bytes reserved{0x07};  // block type 3
    EXPECT_FALSE(inflateRaw(reserved.data(), reserved.size(), 100, &out));
}

// A zip archive built by hand, entry by entry, as jar tools write them.
class ZipBuilder {
  public:
    // method 8 takes the deflated bytes; descriptor: sizes after the data.
    void add(const std::string& name, const Bytes& content, uint16_t method = 0,
             const Bytes& deflated = {}, bool descriptor = false) {
        // Each call appends a local record to zip_ and its central record to central_, so an
        // entry's index in the parsed archive is the number of calls before it, and the tests
        // address entries by that index. With a method other than 8 the content goes in as it is
        // and the deflated argument is ignored.
        const Bytes& data = method == 8 ? deflated : content;
        const uint32_t crc = crc32Of(content.data(), content.size());
        // Bit 0x0008 tells a reader that the CRC and sizes in the local header are zero and follow
        // the data. Both headers of an entry carry the same flags.
        const uint16_t flags = descriptor ? 0x0808 : 0x0800;
        const uint32_t offset = static_cast<uint32_t>(zip_.size());
        put32(zip_, 0x04034b50);
        put16(zip_, 20);
        put16(zip_, flags);
        put16(zip_, method);
        put32(zip_, 0x5a2e6c21);  // time and date
        put32(zip_, descriptor ? 0 : crc);
        put32(zip_, descriptor ? 0 : static_cast<uint32_t>(data.size()));
        put32(zip_, descriptor ? 0 : static_cast<uint32_t>(content.size()));
        put16(zip_, static_cast<uint16_t>(name.size()));
        // The four extra bytes are those of the put32 after the name, while the central record
        // below says 0. The data so starts 30 + name length + 4 bytes into the record, and a
        // reader that went by the central record's extra length would land four bytes early.
        put16(zip_, 4);  // an extra field of its own
        zip_.insert(zip_.end(), name.begin(), name.end());
        put32(zip_, 0x0000cafe);
        zip_.insert(zip_.end(), data.begin(), data.end());
        if (descriptor) {
            put32(zip_, 0x08074b50);
            put32(zip_, crc);
            put32(zip_, static_cast<uint32_t>(data.size()));
            put32(zip_, static_cast<uint32_t>(content.size()));
        }
        put32(central_, 0x02014b50);
        put16(central_, 20);
        put16(central_, 20);
        put16(central_, flags);
        put16(central_, method);
        put32(central_, 0x5a2e6c21);
        // The CRC and sizes are filled in here even when the local header has zeros, so a reader
        // can find the end of a described entry's data without searching for the descriptor.
        put32(central_, crc);
        put32(central_, static_cast<uint32_t>(data.size()));
        put32(central_, static_cast<uint32_t>(content.size()));
        put16(central_, static_cast<uint16_t>(name.size()));
        put16(central_, 0);
        put16(central_, 0);
        put16(central_, 0);
        put16(central_, 0);
        put32(central_, 0);
        put32(central_, offset);
        central_.insert(central_.end(), name.begin(), name.end());
        ++count_;
    }
    Bytes finish(const std::string& comment = "") const {
        Bytes zip = zip_;
        // Read before central_ is appended, because the central directory starts where the local
        // records end.
        const uint32_t at = static_cast<uint32_t>(zip.size());
        zip.insert(zip.end(), central_.begin(), central_.end());
        put32(zip, 0x06054b50);
        put32(zip, 0);
        // The count goes in for this disk and again for the whole archive. The second one is 10
        // bytes into the 22-byte end record, where the zip64 case overwrites it.
        put16(zip, count_);
        put16(zip, count_);
        put32(zip, static_cast<uint32_t>(central_.size()));
        put32(zip, at);
        put16(zip, static_cast<uint16_t>(comment.size()));
        zip.insert(zip.end(), comment.begin(), comment.end());
        return zip;
    }

  private:
    // Low byte first, as zip has it, and cut to 16 bits. put32 builds on this, so 0x0000cafe is
    // written as fe ca 00 00.
    static void put16(Bytes& b, uint32_t v) {
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
    }
    static void put32(Bytes& b, uint32_t v) {
        put16(b, v & 0xffff);
        put16(b, v >> 16);
    }
    Bytes zip_, central_;
    uint16_t count_ = 0;
};

// The local record (header, data, descriptor) of each entry, by name.
std::map<std::string, Bytes> localRecords(const Bytes& zip) {
    // Splits the archive at the entries' local offsets, so a record takes in its extra field and
    // descriptor too. This needs the entries to be listed in the order in which they lie in the
    // file, with nothing between them.
    ZipArchive archive;
    std::string error;
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a function that has a result.
    EXPECT_TRUE(readZipDirectory(zip, &archive, &error)) << error;
    std::vector<size_t> starts;
    for (const auto& e : archive.entries) starts.push_back(e.localOffset);
    std::map<std::string, Bytes> records;
    for (size_t i = 0; i < archive.entries.size(); ++i) {
        const size_t end = i + 1 < starts.size()     ? starts[i + 1]
                           : archive.entries.empty() ? 0
                                                     : zip.size();
        // Up to the next entry, or to the central directory for the last.
        size_t stop = end;
        if (i + 1 == starts.size()) {
            stop = archive.endOffset;
            // The size of the central directory is 12 bytes into the end record, low byte first;
            // three bytes of it are enough below 16 MiB. With a single entry "a" holding "x", the
            // local record has 36 bytes and the central one 47, so the end record is at 83 and the
            // entry stops at 83 - 47 = 36.
            const size_t centralSize = zip[archive.endOffset + 12] |
                                       (zip[archive.endOffset + 13] << 8) |
                                       (zip[archive.endOffset + 14] << 16);
            stop -= centralSize;
        }
        records[archive.entries[i].name] = Bytes(zip.begin() + starts[i], zip.begin() + stop);
    }
    return records;
}

TEST(ZipCopy, ReplacesAndDropsEntriesAndKeepsEveryOtherByteAsItWas) {
    const Bytes text = bytesOf(sampleText());
    ZipBuilder b;
    // The order matters: entries 1 and 2 are replaced and entry 4 is dropped by number further
    // down, and the entries on either side of the replaced pair must come through untouched.
    b.add("META-INF/MANIFEST.MF", bytesOf("Manifest-Version: 1.0\n"));
    b.add("a/Deflated.class", text, 8, fromHex(kDynamic));
    b.add("a/Described.class", text, 8, fromHex(kFixed), true);
    b.add("a/Stored.class", bytesOf("stored"));
    b.add("META-INF/A.SF", bytesOf("signature"));
    const Bytes zip = b.finish("a comment");

    ZipArchive archive;
    std::string error;
    ASSERT_TRUE(readZipDirectory(zip, &archive, &error)) << error;
    ASSERT_EQ(archive.entries.size(), 5u);
    for (size_t i : {1u, 2u}) {
        Bytes content;
        ASSERT_TRUE(readZipEntry(zip, archive.entries[i], &content, &error)) << error;
        EXPECT_EQ(content, text);
    }

    const Bytes replacement = bytesOf("\xCA\xFE\xBA\xBE instrumented");
    // The map gives new content by entry index and the last argument lists the indices to leave
    // out, both counted in the source archive.
    const Bytes copy = writeZipCopy(zip, archive, {{1, replacement}, {2, replacement}}, {4});
    ZipArchive copied;
    ASSERT_TRUE(readZipDirectory(copy, &copied, &error)) << error;
    ASSERT_EQ(copied.entries.size(), 4u);
    EXPECT_EQ(std::string(copy.end() - 9, copy.end()), "a comment");
    // Local records are compared and not central ones, since an entry behind a replaced one moves
    // and needs a new offset in its central record. a/Stored.class is such an entry.
    const auto before = localRecords(zip), after = localRecords(copy);
    EXPECT_EQ(after.at("META-INF/MANIFEST.MF"), before.at("META-INF/MANIFEST.MF"));
    EXPECT_EQ(after.at("a/Stored.class"), before.at("a/Stored.class"));
    EXPECT_EQ(after.count("META-INF/A.SF"), 0u);
    for (size_t i : {1u, 2u}) {
        EXPECT_EQ(copied.entries[i].method, 0);
        EXPECT_EQ(copied.entries[i].flags & 0x0008, 0);  // no descriptor after stored bytes
        Bytes content;
        ASSERT_TRUE(readZipEntry(copy, copied.entries[i], &content, &error)) << error;
        EXPECT_EQ(content, replacement);
    }
    // Nothing replaced or dropped: the very same bytes.
    EXPECT_EQ(writeZipCopy(zip, archive, {}, {}), zip);
}

TEST(ZipCopy, RefusesWhatItCannotCopy) {
    ZipBuilder b;
    b.add("a", bytesOf("x"));
    Bytes zip = b.finish();
    ZipArchive archive;
    std::string error;
    // The first local header is at offset 0, so this breaks it while the central directory stays
    // whole. readZipDirectory therefore has to look at the local headers as well.
    Bytes damaged = zip;
    damaged[0] = 'X';  // the local header's signature
    EXPECT_FALSE(readZipDirectory(damaged, &archive, &error));
    EXPECT_NE(error.find("local header of a"), std::string::npos) << error;
    Bytes zip64 = zip;
    // Without a comment the end record is the last 22 bytes. This archive has 105 bytes, so the
    // two changed here are at 93 and 94, and the count for this disk just before them still says
    // 1.
    zip64[zip64.size() - 22 + 10] = 0xff;  // total entries 0xffff: zip64
    zip64[zip64.size() - 22 + 11] = 0xff;
    EXPECT_FALSE(readZipDirectory(zip64, &archive, &error));
    EXPECT_NE(error.find("zip64"), std::string::npos) << error;
    EXPECT_FALSE(readZipDirectory(bytesOf("PK not really"), &archive, &error));
    // A CRC that does not match the bytes.
    ASSERT_TRUE(readZipDirectory(zip, &archive, &error));
    // Changes one bit in the parsed entry and leaves the archive alone, so the check has to
    // compare the bytes with the entry it is handed.
    archive.entries[0].crc ^= 1;
    Bytes content;
    EXPECT_FALSE(readZipEntry(zip, archive.entries[0], &content, &error));
    EXPECT_EQ(error, "CRC mismatch");
}

const std::string CONFIG = "0123456789abcdef0123456789abcdef";
#ifdef _WIN32
const std::string SEP = ";";  // between class path entries
#else
const std::string SEP = ":";
#endif

class ExportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        base_ = fs::temp_directory_path() / fs::unique_path("quv-export-%%%%-%%%%-%%%%");
        fs::create_directories(base_);
    }
    void TearDown() override {
        boost::system::error_code ec;
        fs::remove_all(base_, ec);
    }
    std::string path(const std::string& relative) const {
        return (base_ / relative).generic_string();
    }
    void write(const std::string& relative, const Bytes& bytes) const {
        fs::create_directories(fs::path(path(relative)).parent_path());
        std::ofstream(path(relative), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    Bytes read(const std::string& relative) const {
        // A file that cannot be opened comes back as empty bytes, the same as an empty file, so
        // compare with non-empty content to show that it exists.
        std::ifstream in(path(relative), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The cache's answer for a class version: instrumented bytes and ids, or unchanged.
    void cacheEntry(const std::string& name, const Bytes& original, const Bytes& answer,
                    const std::vector<int32_t>& ids = {}) const {
        std::string stem = name;
        for (char& c : stem) c = c == '$' ? '_' : c;
        // The key is the MD5 of the original bytes and not of the answer, since a class is looked
        // up by what the jar or directory holds. p/A$In becomes p/A_In, followed by a dot and that
        // MD5.
        stem = "cache/" + CONFIG + "/" + stem + "." + md5Text(original);
        write(stem + ".class", answer);
        // An empty .class is the whole answer for an unchanged class. An instrumented one gets a
        // .tm even when it has no ids.
        if (answer.empty()) return;
        Bytes tm(tracedMethodsFileSize(static_cast<int32_t>(ids.size())));
        encodeTracedMethods(static_cast<int32_t>(ids.size()), ids.data(), tm.data());
        write(stem + ".tm", tm);
    }
    int exportTo(const std::string& classPath, std::string* out, std::string* err,
                 const std::string& output = "out") const {
        std::ostringstream o, e;
        const int status = exportMain(
            {path("cache"), "export", CONFIG.substr(0, 6), "--output", path(output), classPath}, o,
            e);
        *out = o.str();
        *err = e.str();
        return status;
    }

    fs::path base_;
};

TEST_F(ExportTest, JarAndDirectoryWithTheirIndex) {
    // The jar holds one class for each outcome (instrumented, unchanged, not cached), a
    // module-info that is not counted as a class, and two signature files. The directory adds an
    // instrumented class and a resource.
    const Bytes text = bytesOf(sampleText());
    const Bytes newA = bytesOf("\xCA\xFE\xBA\xBE A instrumented"),
                newD = bytesOf("\xCA\xFE\xBA\xBE D instrumented");
    ZipBuilder b;
    b.add("META-INF/MANIFEST.MF", bytesOf("Manifest-Version: 1.0\n"));
    b.add("p/A$In.class", text, 8, fromHex(kDynamic));  // instrumented
    b.add("p/U.class", bytesOf("unchanged one"));       // the server keeps it
    b.add("p/Lacking.class", bytesOf("never loaded"));  // not in the cache
    b.add("module-info.class", bytesOf("module"));      // no class of that name
    b.add("META-INF/KEY.RSA", bytesOf("key"));
    b.add("META-INF/KEY.SF", bytesOf("signature"));
    write("lib/app.jar", b.finish());
    write("classes/q/D.class", bytesOf("directory class"));
    write("classes/q/res.txt", bytesOf("a resource"));
    // Lies where the directory's copy goes and must be gone afterwards: a new copy replaces an old
    // one and is not merged into it.
    write("out/classes/q/Gone.class", bytesOf("from an earlier export"));
    cacheEntry("p/A$In", text, newA, {3, 4});
    cacheEntry("p/U", bytesOf("unchanged one"), {});
    // No ids, yet instrumented: the non-empty answer decides that.
    cacheEntry("q/D", bytesOf("directory class"), newD, {});

    std::string out, err;
    ASSERT_EQ(exportTo(path("lib/app.jar") + SEP + path("classes/"), &out, &err), 0) << err;
    EXPECT_NE(out.find("app.jar: 3 classes, 1 instrumented, 1 unchanged, 1 not in the cache"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("classes: 1 classes, 1 instrumented, 0 unchanged, 0 not in the cache"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("1 classes are not in the cache and stay as they are"), std::string::npos)
        << out;
    EXPECT_NE(err.find("is signed; its copy holds instrumented classes and goes unsigned: "
                       "META-INF/KEY.RSA, META-INF/KEY.SF left out"),
              std::string::npos)
        << err;

    // The jar: the instrumented class equals the cache's .class, the rest as it was.
    const Bytes copy = read("out/app.jar");
    ZipArchive archive;
    std::string error;
    ASSERT_TRUE(readZipDirectory(copy, &archive, &error)) << error;
    ASSERT_EQ(archive.entries.size(), 5u);
    Bytes content;
    ASSERT_TRUE(readZipEntry(copy, archive.entries[1], &content, &error));
    EXPECT_EQ(content, read("cache/" + CONFIG + "/p/A_In." + md5Text(text) + ".class"));
    const auto before = localRecords(read("lib/app.jar")), after = localRecords(copy);
    for (const char* kept : {"META-INF/MANIFEST.MF", "p/U.class", "p/Lacking.class"})
        EXPECT_EQ(after.at(kept), before.at(kept)) << kept;
    // The directory: the class replaced, the resource copied.
    EXPECT_EQ(read("out/classes/q/D.class"), newD);
    EXPECT_EQ(read("out/classes/q/res.txt"), bytesOf("a resource"));
    EXPECT_FALSE(fs::exists(path("out/classes/q/Gone.class")));

    const Bytes indexBytes = read("out/quv-preinstrumented.idx");
    PreinstrumentedIndex index;
    ASSERT_TRUE(parsePreinstrumentedIndex(std::string(indexBytes.begin(), indexBytes.end()), &index,
                                          &error))
        << error;
    EXPECT_EQ(index.prefix, CONFIG);
    // p/Lacking and module-info have no place in the index, which leaves two classes from the jar
    // and one from the directory.
    ASSERT_EQ(index.classes.size(), 3u);
    EXPECT_EQ(index.classes[0].name, "p/A$In");
    // The index gives the MD5 of the bytes in the output: the instrumented ones for p/A$In, the
    // original ones for p/U, which was copied as it is.
    EXPECT_EQ(index.classes[0].md5, md5Text(newA));  // as exported
    EXPECT_EQ(index.classes[0].ids, (std::vector<int32_t>{3, 4}));
    EXPECT_EQ(index.classes[1].name, "p/U");
    EXPECT_FALSE(index.classes[1].instrumented);
    EXPECT_EQ(index.classes[1].md5, md5Text(bytesOf("unchanged one")));
    EXPECT_EQ(index.classes[2].name, "q/D");
    EXPECT_TRUE(index.classes[2].instrumented);
    EXPECT_TRUE(index.classes[2].ids.empty());
}

TEST_F(ExportTest, SignedJarWithNothingInstrumentedIsCopiedAsItIs) {
    ZipBuilder b;
    b.add("p/Lacking.class", bytesOf("never loaded"));
    b.add("META-INF/KEY.SF", bytesOf("signature"));
    write("signed.jar", b.finish());
    // Another class's entry makes the configuration exist while p/Lacking is missing from it. With
    // no class replaced, KEY.SF stays and no warning is printed.
    cacheEntry("p/Other", bytesOf("other"), {});
    std::string out, err;
    ASSERT_EQ(exportTo(path("signed.jar"), &out, &err), 0) << err;
    EXPECT_EQ(read("out/signed.jar"), read("signed.jar"));
    EXPECT_EQ(err, "");
}

// An entry named by "." or "..", one the output holds or that holds the
// output, and a root: the copy never removes the output, the other copies
// or the entry itself, nor copies itself.
TEST_F(ExportTest, TheCopyNeverRemovesWhatItCopiesOrTheOutput) {
    ZipBuilder b;
    b.add("p/U.class", bytesOf("u"));
    write("lib/x.jar", b.finish());
    write("app/classes/q/D.class", bytesOf("directory class"));
    write("out/keep.txt", bytesOf("the user's"));
    write("app/app/q/D.class", bytesOf("directory class"));
    cacheEntry("p/U", bytesOf("u"), {});
    std::string out, err;
    // Both spellings mean app/classes, and the copy must go by that name. Taken literally, the
    // last component would lead to out/. or out/.., which are the output itself and its parent.
    // The second round also runs over the first one's copies.
    for (const char* dot : {"app/classes/.", "app/classes/q/.."}) {
        SCOPED_TRACE(dot);
        ASSERT_EQ(exportTo(path("lib/x.jar") + SEP + path(dot), &out, &err), 0) << err;
        EXPECT_TRUE(fs::exists(path("out/x.jar")));
        EXPECT_EQ(read("out/keep.txt"), bytesOf("the user's"));
        EXPECT_EQ(read("out/classes/q/D.class"), bytesOf("directory class"));
    }
    // The output's own copy of app/app would be app: the entry's directory.
    EXPECT_EQ(exportTo(path("app/app"), &out, &err, ""), 1);
    EXPECT_NE(err.find("cannot export " + path("app/app") + ": the copy would overwrite it"),
              std::string::npos)
        << err;
    EXPECT_EQ(read("app/app/q/D.class"), bytesOf("directory class"));
    // An output inside the directory: its copy would take the output in.
    EXPECT_EQ(exportTo(path("app/classes"), &out, &err, "app/classes/aot"), 1);
    EXPECT_NE(err.find("cannot export " + path("app/classes") + ": the output is inside it"),
              std::string::npos)
        << err;
    // A root has no name to copy it under (and is not walked).
    EXPECT_EQ(exportTo(fs::path(path("")).root_path().generic_string(), &out, &err), 1);
    EXPECT_NE(err.find("has no name to copy it under"), std::string::npos) << err;
}

TEST_F(ExportTest, CommandLinesAndEntriesItRefuses) {
    write("a/x.jar", bytesOf("not a zip"));
    write("b/x.jar", bytesOf("not a zip"));
    cacheEntry("p/U", bytesOf("u"), {});
    std::string out, err;
    EXPECT_EQ(exportTo(path("a/x.jar") + SEP + path("b/x.jar"), &out, &err), 1);
    EXPECT_NE(err.find("would both be"), std::string::npos) << err;
    // One bad entry does not end the run: both are reported, the index is written and the status
    // is 1.
    EXPECT_EQ(exportTo(path("a/x.jar") + SEP + path("missing"), &out, &err), 1);
    EXPECT_NE(err.find("cannot export " + path("a/x.jar") + ": not a zip archive"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("cannot export " + path("missing") + ": no such jar or directory"),
              std::string::npos)
        << err;
    EXPECT_TRUE(fs::exists(path("out/quv-preinstrumented.idx")));  // for what did export

    std::ostringstream o, e;
    // Status 2 is for a command line that cannot be run, 1 for a run that failed. Here --output is
    // missing, and in the next call the class path is.
    EXPECT_EQ(exportMain({path("cache"), "export", CONFIG, path("a/x.jar")}, o, e), 2);
    EXPECT_NE(e.str().find("export needs --output OUT"), std::string::npos) << e.str();
    EXPECT_EQ(exportMain({path("cache"), "export", "--output", path("o"), CONFIG}, o, e), 2);
    EXPECT_EQ(exportMain({"--cache", path("nowhere"), "export", CONFIG, "--output=" + path("o"),
                          path("a/x.jar")},
                         o, e),
              1);
    EXPECT_NE(e.str().find("no cache at"), std::string::npos) << e.str();

    // What counts is the first word after the cache directory, with option values passed over. In
    // {"--output", "list", "dir", "export"} list is the option's value, dir the cache and export
    // the command; in {"dir", "list", "export"} the command is list and export its argument.
    EXPECT_TRUE(isExportCommand({"dir", "export", "c", "--output", "o", "cp"}));
    EXPECT_TRUE(isExportCommand({"--cache", "dir", "export"}));
    EXPECT_TRUE(isExportCommand({"--cache=dir", "export"}));
    EXPECT_TRUE(isExportCommand({"--output", "list", "dir", "export"}));
    EXPECT_FALSE(isExportCommand({"dir", "list", "export"}));
    EXPECT_FALSE(isExportCommand({"export", "list"}));  // a cache directory named export
}

}  // namespace
