#include "kelvora/identification/release_tags.h"
#include "kelvora/identification/filename_parser.h"
#include "kelvora/support/regex.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <random>
#include <vector>

namespace kelvora::detail {
namespace {

constexpr TagKind KINDS[] = {TagKind::quality, TagKind::source, TagKind::codec, TagKind::audio};

// The parser's own tag patterns, made from the table: the word scan must find exactly what they find.
const Regex& pattern(TagKind kind) {
    static const std::vector<std::unique_ptr<Regex>> compiled = [] {
        std::vector<std::unique_ptr<Regex>> out;
        for (TagKind k : KINDS) out.push_back(std::make_unique<Regex>(release_tag_pattern(k), Regex::icase));
        return out;
    }();
    return *compiled[static_cast<std::size_t>(kind)];
}

// Compares first matches, every match from every offset, and the removal of all matches.
void expect_same_as_patterns(const std::string& s) {
    const auto all = find_release_tags(s);
    for (TagKind kind : KINDS) {
        const Regex& re = pattern(kind);
        const auto want = re.search(s);
        const auto got = all[static_cast<std::size_t>(kind)];
        ASSERT_EQ(got.has_value(), want.has_value()) << s;
        if (got) {
            EXPECT_EQ(got->begin, want->begin()) << s;
            EXPECT_EQ(got->end, want->end()) << s;
        }
        for (std::size_t from = 0; from <= s.size(); ++from) {
            const auto a = find_release_tag(kind, s, from);
            const auto b = re.search(s, from);
            ASSERT_EQ(a.has_value(), b.has_value()) << s << " from " << from;
            if (a) {
                EXPECT_EQ(a->begin, b->begin()) << s << " from " << from;
                EXPECT_EQ(a->end, b->end()) << s << " from " << from;
            }
        }
        std::string removed = s;
        remove_release_tags(kind, removed);
        EXPECT_EQ(removed, re.replace_all(s, "")) << s;
    }
    // All four kinds at once, as the four patterns remove them one after the other.
    std::string one_pass = s, in_turn = s;
    remove_all_release_tags(one_pass);
    for (TagKind kind : KINDS) in_turn = pattern(kind).replace_all(in_turn, "");
    EXPECT_EQ(one_pass, in_turn) << s;
}

TEST(ReleaseTags, WordScanFindsWhatThePatternsFind) {
    const std::vector<std::string> cases = {
        "",
        "Breaking.Bad.S03E07.720p.HDTV.x264-CTU",
        "Show.S01E01.DTS-HD.MA.5.1",
        "Show.DTS-X.Atmos",
        "Movie.2010.1080p.WEB-DL.DD5.1.H.264",
        "Movie.2010.WEB.DL.DD51.h264",
        "Movie.Blu-Ray.BluRay.BLURAY",
        "a.WEBRip.WEB-DLx.webdl",
        "The.Cam.Show.S01E01",
        "the cam show",
        "CAMRip.CAM-Rip",
        "x264x265.x264_",
        "_720p.720p_.720P",
        "4k.4K.UHD.uhd2160p",
        "MPEG-2.MPEG2.MPEG-4x.MPEG--2",
        "DD2.0.DD7.1.DD5..1",
        "h..264.h.265.H265",
        "TS.TC.SCR.R5.NF.nf.ts-tc",
        "a-b-c-WEB-DL-d",
        "DTS-HD-MA",
        "EAC3.AC3.AAC2.0",
        "Spider-Man.2002.DVDRip.XviD-GRP",
        "show name 720p hdtv x264",
        "720p-",
        "-720p",
        "web-",
        "WEB-DL-",
        "Show [1080p] (BluRay) {x265}",
        "LPCM.PCM.TrueHD.FLAC.MP3",
        "REMUX.HDRIP.HDRip.AMZN.DSNP.ATVP.HMAX",
        "PCOK.PMTP.TVRip.SDTV.PDTV.DVD.DVDRip.HDTV.BRRip.BDRip",
        "HEVC.AVC.XviD.DivX.VP9.AV1",
    };
    for (const std::string& s : cases) expect_same_as_patterns(s);
}

// Strings put together from tag pieces, separators and letters, where tags touch, overlap and
// straddle separators in every way the fixed table above might miss.
TEST(ReleaseTags, WordScanAgreesOnGeneratedNames) {
    const std::vector<std::string> pieces = {
        "720p", "4K", "uhd",  "WEB", "web-dl", "DL", "Blu", "Ray", "-",  ".", "_", " ", "h", "264", "DD5",  "1", "DTS",
        "HD",   "X",  "MPEG", "2",   "x265",   "ts", "cam", "Rip", "nf", "a", "Z", "9", "(", "]",   "EAC3", "0",
    };
    std::mt19937 rng(16);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<int> length(1, 9);
    for (int i = 0; i < 3000; ++i) {
        std::string s;
        for (int n = length(rng); n > 0; --n) s += pieces[pick(rng)];
        expect_same_as_patterns(s);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

const std::optional<std::string>& tag_of(const ParsedMedia& m, TagKind kind) {
    switch (kind) {
        case TagKind::quality:
            return m.quality;
        case TagKind::source:
            return m.source;
        case TagKind::codec:
            return m.codec;
        case TagKind::audio:
            break;
    }
    return m.audio;
}

// Every tag of the table reads the same in a plain ASCII name (the word scan) as in a name with
// another script in it (the pattern): found as the name's tag of its kind, in any case, and taken
// out of a title. A tag that only one of the two ways knows shows up here.
TEST(ReleaseTags, EveryTagReadsTheSameInAsciiNamesAndInOthers) {
    const auto fold = [](std::string s) {
        for (std::size_t at = s.find("\u00f6"); at != std::string::npos; at = s.find("\u00f6")) s.replace(at, 2, "o");
        return s;
    };
    for (TagKind kind : KINDS) {
        for (const std::string_view written : release_tags(kind)) {
            const std::string tag(written);
            SCOPED_TRACE(tag);
            std::string lower = tag;
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // The first tag that matches wins: "DTS-HD" and "DTS-X" read as "DTS".
            const std::size_t read = tag.starts_with("DTS-") ? 3 : tag.size();
            for (const std::string show : {"Show", "Sh\u00f6w"}) {
                EXPECT_EQ(tag_of(parse_media_filename(show + ".S01E02." + tag + ".mkv"), kind), tag.substr(0, read))
                    << show;
                EXPECT_EQ(tag_of(parse_media_filename(show + " " + lower + " S01E02.mkv"), kind), lower.substr(0, read))
                    << show;
            }
            const std::string cleaned = _clean_name("Show " + tag + " Name");
            EXPECT_EQ(fold(_clean_name("Sh\u00f6w " + tag + " Name")), cleaned);
            if (tag.find('.') == std::string::npos) {  // dots are spaces by the time tags are taken out
                EXPECT_EQ(cleaned, "Show " + tag.substr(read) + (read < tag.size() ? " " : "") + "Name");
            }
        }
    }
}

}  // namespace
}  // namespace kelvora::detail
