#include "kelvora/identification/release_tags.h"
#include "kelvora/support/regex.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace kelvora::detail {
namespace {

// The tag patterns as written down for the parser: the word scan must find exactly what they find.
const Regex& pattern(TagKind kind) {
    static const Regex quality{R"(\b(2160p|1080p|720p|480p|360p|4K|UHD)\b)", Regex::icase};
    static const Regex source{
        R"(\b(BluRay|Blu-Ray|BDRip|BRRip|WEB-DL|WEBRip|WEB|HDTV|HDRip|DVDRip|DVD|PDTV|SDTV|TVRip|CAMRip|CAM|TS|TC|SCR|R5|REMUX|HDRIP|AMZN|NF|DSNP|ATVP|HMAX|PCOK|PMTP)\b)",
        Regex::icase};
    static const Regex codec{R"(\b(x264|x265|h\.?264|h\.?265|HEVC|AVC|XviD|DivX|VP9|AV1|MPEG-?2|MPEG-?4)\b)",
                             Regex::icase};
    static const Regex audio{
        R"(\b(AAC|AC3|DTS|DTS-HD|TrueHD|Atmos|FLAC|MP3|EAC3|DD5\.?1|DD2\.?0|DD7\.?1|LPCM|PCM|DTS-X)\b)",
        Regex::icase};
    switch (kind) {
        case TagKind::quality: return quality;
        case TagKind::source: return source;
        case TagKind::codec: return codec;
        case TagKind::audio: break;
    }
    return audio;
}

constexpr TagKind KINDS[] = {TagKind::quality, TagKind::source, TagKind::codec, TagKind::audio};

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
        "", "Breaking.Bad.S03E07.720p.HDTV.x264-CTU", "Show.S01E01.DTS-HD.MA.5.1", "Show.DTS-X.Atmos",
        "Movie.2010.1080p.WEB-DL.DD5.1.H.264", "Movie.2010.WEB.DL.DD51.h264", "Movie.Blu-Ray.BluRay.BLURAY",
        "a.WEBRip.WEB-DLx.webdl", "The.Cam.Show.S01E01", "the cam show", "CAMRip.CAM-Rip", "x264x265.x264_",
        "_720p.720p_.720P", "4k.4K.UHD.uhd2160p", "MPEG-2.MPEG2.MPEG-4x.MPEG--2", "DD2.0.DD7.1.DD5..1",
        "h..264.h.265.H265", "TS.TC.SCR.R5.NF.nf.ts-tc", "a-b-c-WEB-DL-d", "DTS-HD-MA", "EAC3.AC3.AAC2.0",
        "Spider-Man.2002.DVDRip.XviD-GRP", "show name 720p hdtv x264", "720p-", "-720p", "web-", "WEB-DL-",
        "Show [1080p] (BluRay) {x265}", "LPCM.PCM.TrueHD.FLAC.MP3", "REMUX.HDRIP.HDRip.AMZN.DSNP.ATVP.HMAX",
        "PCOK.PMTP.TVRip.SDTV.PDTV.DVD.DVDRip.HDTV.BRRip.BDRip", "HEVC.AVC.XviD.DivX.VP9.AV1",
    };
    for (const std::string& s : cases) expect_same_as_patterns(s);
}

// Strings put together from tag pieces, separators and letters, where tags touch, overlap and
// straddle separators in every way the fixed table above might miss.
TEST(ReleaseTags, WordScanAgreesOnGeneratedNames) {
    const std::vector<std::string> pieces = {
        "720p", "4K", "uhd", "WEB", "web-dl", "DL", "Blu", "Ray", "-", ".", "_", " ", "h", "264", "DD5", "1",
        "DTS", "HD", "X", "MPEG", "2", "x265", "ts", "cam", "Rip", "nf", "a", "Z", "9", "(", "]", "EAC3", "0",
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

}  // namespace
}  // namespace kelvora::detail
