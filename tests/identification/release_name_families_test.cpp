// Families of real-looking download names that once read wrong or not at all, one table per
// behaviour: multi-episode ranges, years after the code, episodes without a show, long numbers,
// bare codes, fansub numbering, daily forms, leading numbers, release words in titles, and the
// brackets, decimals, words and versions of the name forms.
#include "kelvora/identification/filename_parser.h"

#include "name_case_table.h"

#include <gtest/gtest.h>

namespace kelvora {
namespace {

using testing::expect_all;

class ReleaseNames : public testing::ParsedOnAFixedDate {};

TEST_F(ReleaseNames, MultiEpisodeRangesKeepEveryEpisode) {
    expect_all({
        {"Harbor.Lights.S03E01-06.720p.HDTV.x264-GRP.mkv",
         R"j({"type":"tv","show_name":"Harbor Lights","season":3,"episodes":[1,2,3,4,5,6],"quality":"720p",
             "source":"HDTV","codec":"x264","release_group":"GRP"})j"},
        {"Harbor.Lights.S03E01-02.mkv",
         R"j({"type":"tv","show_name":"Harbor Lights","season":3,"episodes":[1,2],"release_group":"02"})j"},
        {"Harbor Lights S07E22 - S07E23.mkv",
         R"j({"type":"tv","show_name":"Harbor Lights","season":7,"episodes":[22,23]})j"},
        {"Harbor.Lights.S03E01E02E03.1080p.mkv",
         R"j({"type":"tv","show_name":"Harbor Lights","season":3,"episodes":[1,2,3],"quality":"1080p"})j"},
        {"Harbor.Lights.S03E01+E03.mkv", R"j({"type":"tv","show_name":"Harbor Lights","season":3,"episodes":[1,3]})j"},
        {"Harbor.Lights.S03E10~12.mkv",
         R"j({"type":"tv","show_name":"Harbor Lights","season":3,"episodes":[10,11,12]})j"},
        // Not ranges: another season, a number that begins a title, a span over 12, a falling
        // range, a resolution, a sound format.
        {"Harbor Lights S02E05 - S03E01.mkv",
         R"j({"type":"tv","show_name":"Harbor Lights","season":2,"episodes":[5]})j"},
        {"Harbor Lights S01E01 - 10 Things.mkv",
         R"j({"type":"tv","show_name":"Harbor Lights","season":1,"episodes":[1]})j"},
        {"Harbor.Lights.S01E01-14.mkv",
         R"j({"type":"tv","show_name":"Harbor Lights","season":1,"episodes":[1],"release_group":"14"})j"},
        {"Harbor.Lights.S01E01E02E20.mkv",
         R"j({"type":"tv","show_name":"Harbor Lights","season":1,"episodes":[1,2]})j"},
        {"Harbor.Lights.S01E05-03.mkv",
         R"j({"type":"tv","show_name":"Harbor Lights","season":1,"episodes":[5],"release_group":"03"})j"},
        {"Harbor.Lights.S01E02-720p.mkv",
         R"j({"type":"tv","show_name":"Harbor Lights","season":1,"episodes":[2],"quality":"720p","release_group":"720p"})j"},
        {"Harbor.Lights.S01E02-5.1.mkv", R"j({"type":"tv","show_name":"Harbor Lights","season":1,"episodes":[2]})j"},
        // Absolute ranges, and the spelled-out markers' range.
        {"[Kumo] Starlight Rangers - 01 ~ 10 [1080p].mkv",
         R"j({"type":"tv","show_name":"Starlight Rangers","episodes":[1,2,3,4,5,6,7,8,9,10],"absolute":true,
             "quality":"1080p","release_group":"Kumo"})j"},
        {"Starlight.Rangers.Ep01-12.720p.mkv",
         R"j({"type":"tv","show_name":"Starlight Rangers","episodes":[1,2,3,4,5,6,7,8,9,10,11,12],"absolute":true,
             "quality":"720p"})j"},
        {"Starlight Rangers Episode 3-4.mkv",
         R"j({"type":"tv","show_name":"Starlight Rangers","episodes":[3,4],"absolute":true,"release_group":"4"})j"},
        {"Starlight.Rangers.Ep01-14.mkv",
         R"j({"type":"tv","show_name":"Starlight Rangers","episodes":[1],"absolute":true,"release_group":"14"})j"},
        {"Kettle.Creek.S01.E01-E04.mkv",
         R"j({"type":"tv","show_name":"Kettle Creek","season":1,"episodes":[1,2,3,4],"release_group":"E04"})j"},
    });
}

TEST_F(ReleaseNames, AYearAnywhereInTheNameCounts) {
    expect_all({
        {"Harbor.Lights.S01E01.2008.BluRay.x264-GRP.mkv",
         R"j({"type":"tv","show_name":"Harbor Lights","season":1,"episodes":[1],"year":2008,"source":"BluRay",
             "codec":"x264","release_group":"GRP"})j"},
        {"Harbor Lights 1x04 (2011) 720p.mkv",
         R"j({"type":"tv","show_name":"Harbor Lights","season":1,"episodes":[4],"year":2011,"quality":"720p"})j"},
        {"Kettle.Creek.S02.E03.2014.720p.mkv",
         R"j({"type":"tv","show_name":"Kettle Creek","season":2,"episodes":[3],"year":2014,"quality":"720p"})j"},
        // A year in the show part decides; a year beyond the bound is none.
        {"Harbor.Lights.2011.S01E01.1998.mkv",
         R"j({"type":"tv","show_name":"Harbor Lights 2011","season":1,"episodes":[1],"year":2011})j"},
        {"Harbor.Lights.S01E01.2099.mkv", R"j({"type":"tv","show_name":"Harbor Lights","season":1,"episodes":[1]})j"},
        // A date after the code is the episode's, not the show's.
        {"Harbor.Lights.S01E01.2015.07.22.mkv",
         R"j({"type":"tv","show_name":"Harbor Lights","season":1,"episodes":[1]})j"},
        // Words between the season and episode words are after the form too.
        {"La.Nebbia.Stagione.6.(2016).720p.Episodio.13.mkv",
         R"j({"type":"tv","show_name":"La Nebbia","season":6,"episodes":[13],"year":2016,"quality":"720p"})j"},
    });
}

// In a season folder, a name that holds only the episode ("E13 - Title") gives that episode; the
// folders give show and season (the number reads within the folder's season first).
TEST_F(ReleaseNames, EpisodeWithoutAShowName) {
    expect_all({
        {"E13 - The Long Night.mkv", R"j({"type":"tv","show_name":"","episodes":[13],"absolute":true})j"},
        {"Ep. 02 - Glass Harbor.mkv", R"j({"type":"tv","show_name":"","episodes":[2],"absolute":true})j"},
        {"Episode 2 - Title.mkv", R"j({"type":"tv","show_name":"","episodes":[2],"absolute":true})j"},
        {"episode_07.mkv", R"j({"type":"tv","show_name":"","episodes":[7],"absolute":true})j"},
        // A bare dash number still needs a show before it; a year after the number is a title's.
        {"- 05.mkv", R"j({"type":"unknown","show_name":"05"})j"},
        {"Episode 50 (2011).mkv", R"j({"type":"movie","show_name":"Episode 50","year":2011})j"},
    });
}

TEST_F(ReleaseNames, EpisodeNumbersPastThreeDigits) {
    expect_all({
        {"Harbor Lights - S41E10478.mkv",
         R"j({"type":"tv","show_name":"Harbor Lights","season":41,"episodes":[10478]})j"},
        {"Harbor.Lights.S22E5363-E5366.mkv",
         R"j({"type":"tv","show_name":"Harbor Lights","season":22,"episodes":[5363,5364,5365,5366],
             "release_group":"E5366"})j"},
        {"Harbor.Lights.S22.E5363.mkv", R"j({"type":"tv","show_name":"Harbor Lights","season":22,"episodes":[5363]})j"},
        {"Harbor.Lights.E1071.mkv", R"j({"type":"tv","show_name":"Harbor Lights","episodes":[1071],"absolute":true})j"},
        {"Harbor Lights Episode 1071.mkv",
         R"j({"type":"tv","show_name":"Harbor Lights","episodes":[1071],"absolute":true})j"},
    });
}

TEST_F(ReleaseNames, BareCodesNeedAReleaseTag) {
    expect_all({
        {"Harbor.Lights.103.720p.HDTV.x264-GRP.mkv",
         R"j({"type":"tv","show_name":"Harbor Lights","season":1,"episodes":[3],"quality":"720p","source":"HDTV",
             "codec":"x264","release_group":"GRP"})j"},
        {"kettle.creek.117.hdtv.mkv",
         R"j({"type":"tv","show_name":"Kettle Creek","season":1,"episodes":[17],"source":"hdtv"})j"},
        {"Kettle.Creek.1012.WEB.mkv",
         R"j({"type":"tv","show_name":"Kettle Creek","season":10,"episodes":[12],"source":"WEB"})j"},
        // No tag, a tag only before the number, a year, a resolution, a codec's number, a zero
        // episode, a number that starts the name: no episode.
        {"Kettle.Creek.103.mkv", R"j({"type":"unknown","show_name":"Kettle Creek 103"})j"},
        {"Kettle.Creek.HDTV.103.mkv", R"j({"type":"unknown","show_name":"Kettle Creek 103","source":"HDTV"})j"},
        {"Kettle.Creek.1999.HDTV.mkv", R"j({"type":"movie","show_name":"Kettle Creek","year":1999,"source":"HDTV"})j"},
        {"Kettle.Creek.103.2010.720p.mkv",
         R"j({"type":"movie","show_name":"Kettle Creek 103","year":2010,"quality":"720p"})j"},
        {"Kettle.Creek.1080.HDTV.mkv", R"j({"type":"unknown","show_name":"Kettle Creek 1080","source":"HDTV"})j"},
        {"Kettle.Creek.720.HDTV.mkv", R"j({"type":"unknown","show_name":"Kettle Creek 720","source":"HDTV"})j"},
        {"Some.Clip.H.264.720p.mkv",
         R"j({"type":"unknown","show_name":"Some Clip H 264","quality":"720p","codec":"H.264"})j"},
        {"Kettle.Creek.100.HDTV.mkv", R"j({"type":"unknown","show_name":"Kettle Creek 100","source":"HDTV"})j"},
        {"117.hdtv.mkv", R"j({"type":"unknown","show_name":"117","source":"hdtv"})j"},
    });
}

TEST_F(ReleaseNames, FansubNumbersAndSeasonMarkersBeforeTheNumber) {
    expect_all({
        {"[Kumo]_Starlight_Rangers_07_(1280x720_x264_AAC).mkv",
         R"j({"type":"tv","show_name":"Starlight Rangers","episodes":[7],"absolute":true,"release_group":"Kumo"})j"},
        {"[Kumo]Starlight_Rangers_679_[VOSTFR].mkv",
         R"j({"type":"tv","show_name":"Starlight Rangers","episodes":[679],"absolute":true,"release_group":"Kumo"})j"},
        {"[Kumo] Starlight Rangers 12v2 [720p].mkv",
         R"j({"type":"tv","show_name":"Starlight Rangers","episodes":[12],"absolute":true,"quality":"720p",
             "release_group":"Kumo"})j"},
        // A season marker that ends the show part makes the number an episode of that season.
        {"[Kumo] Starlight Rangers! S2 - 07 [1080p].mkv",
         R"j({"type":"tv","show_name":"Starlight Rangers!","season":2,"episodes":[7],"quality":"1080p",
             "release_group":"Kumo"})j"},
        {"[Kumo] Starlight Rangers Season 2 - 07.mkv",
         R"j({"type":"tv","show_name":"Starlight Rangers","season":2,"episodes":[7],"release_group":"Kumo"})j"},
        {"[Kumo]_Starlight_Rangers_S3_05_[720p].mkv",
         R"j({"type":"tv","show_name":"Starlight Rangers","season":3,"episodes":[5],"quality":"720p",
             "release_group":"Kumo"})j"},
        // No fansub number: a year, a year after the number, a number not before tags, no group.
        {"[Kumo] Starlight Rangers 2 (2019) [1080p].mkv",
         R"j({"type":"movie","show_name":"Starlight Rangers 2","year":2019,"quality":"1080p","release_group":"Kumo"})j"},
        {"[Kumo] Starlight Rangers 2 Remix.mkv",
         R"j({"type":"unknown","show_name":"Starlight Rangers 2 Remix","release_group":"Kumo"})j"},
        {"Starlight_Rangers_07_[720p].mkv",
         R"j({"type":"unknown","show_name":"Starlight Rangers 07","quality":"720p","release_group":"720p"})j"},
    });
}

TEST_F(ReleaseNames, DailyFormsWithSixDigitsOrAMonthName) {
    expect_all({
        {"The.Evening.Desk.140722.HDTV.mkv",
         R"j({"type":"tv","show_name":"The Evening Desk","air_date":"2014-07-22","source":"HDTV"})j"},
        {"The Evening Desk 5th Mar 2025.mkv",
         R"j({"type":"tv","show_name":"The Evening Desk","air_date":"2025-03-05"})j"},
        {"The Evening Desk March 5, 2025.mkv",
         R"j({"type":"tv","show_name":"The Evening Desk","air_date":"2025-03-05"})j"},
        {"the_evening_desk_22_september_2016_guest.mkv",
         R"j({"type":"tv","show_name":"The Evening Desk","air_date":"2016-09-22"})j"},
        {"The.Evening.Desk.981231.mkv", R"j({"type":"tv","show_name":"The Evening Desk","air_date":"1998-12-31"})j"},
        // No date: no 33rd month, no 31 February, no month named "Marvel", no show name.
        {"The.Evening.Desk.143322.mkv", R"j({"type":"unknown","show_name":"The Evening Desk 143322"})j"},
        {"The Evening Desk 31st Feb 2024.mkv",
         R"j({"type":"movie","show_name":"The Evening Desk 31st Feb","year":2024})j"},
        {"The Evening Desk 5 Marvel 2024.mkv",
         R"j({"type":"movie","show_name":"The Evening Desk 5 Marvel","year":2024})j"},
        {"140722.mkv", R"j({"type":"unknown","show_name":"140722"})j"},
    });
}

TEST_F(ReleaseNames, ANumberThatStartsTheNameIsNoYearBeforeAnother) {
    expect_all({
        {"2020.A.Late.Talk.Show.2011.12.02.mkv",
         R"j({"type":"tv","show_name":"2020 A Late Talk Show","air_date":"2011-12-02"})j"},
        {"2001.A.Space.Voyage.1968.720p.mkv",
         R"j({"type":"movie","show_name":"2001 A Space Voyage","year":1968,"quality":"720p"})j"},
        {"1984 (1956).mkv", R"j({"type":"movie","show_name":"1984","year":1956})j"},
        {"1999.S01E01.mkv", R"j({"type":"tv","show_name":"1999","season":1,"episodes":[1],"year":1999})j"},
        {"1999.S01E01.2003.mkv", R"j({"type":"tv","show_name":"1999","season":1,"episodes":[1],"year":2003})j"},
        // Alone, or before a year beyond the bound, it stays the year.
        {"1999.mkv", R"j({"type":"unknown","show_name":"1999","year":1999})j"},
        {"2012.2099.mkv", R"j({"type":"unknown","show_name":"2012 2099","year":2012})j"},
    });
}

TEST_F(ReleaseNames, TitlesLoseReleaseWords) {
    expect_all({
        {"Fear.and.Trembling.in.Reno.HDDVD.1080p.x264-GRP.mkv",
         R"j({"type":"unknown","show_name":"Fear and Trembling in Reno","quality":"1080p","codec":"x264",
             "release_group":"GRP"})j"},
        {"Wild.Ones.DVDivX.avi", R"j({"type":"unknown","show_name":"Wild Ones"})j"},
        {"Brasilia.Criterion.Edition.1985.mkv", R"j({"type":"movie","show_name":"Brasilia","year":1985})j"},
        {"Rogue.Squad.EXTENDED.2016.1080p.BluRay.mkv",
         R"j({"type":"movie","show_name":"Rogue Squad","year":2016,"quality":"1080p","source":"BluRay"})j"},
        {"Some.Story.Directors.Cut.2004.mkv", R"j({"type":"movie","show_name":"Some Story","year":2004})j"},
        {"Some Story (Special Edition) (2004).mkv", R"j({"type":"movie","show_name":"Some Story","year":2004})j"},
        {"Harbor.Lights.FRENCH.2001.DVDRip.mkv",
         R"j({"type":"movie","show_name":"Harbor Lights","year":2001,"source":"DVDRip"})j"},
        {"Harbor.Lights.iTALiAN.REPACK.2001.mkv", R"j({"type":"movie","show_name":"Harbor Lights","year":2001})j"},
        {"Harbor.Lights.FRENCH.S01E02.mkv", R"j({"type":"tv","show_name":"Harbor Lights","season":1,"episodes":[2]})j"},
        // Words of a title stay: a first word, a language in a title's own case, an all-capitals
        // name, a word of an edition without "Edition" or "Cut" after it.
        {"Uncut.Gems.Store.2019.mkv", R"j({"type":"movie","show_name":"Uncut Gems Store","year":2019})j"},
        {"The.French.Harbor.2001.mkv", R"j({"type":"movie","show_name":"The French Harbor","year":2001})j"},
        {"THE.FRENCH.HARBOR.2001.mkv", R"j({"type":"movie","show_name":"The French Harbor","year":2001})j"},
        {"Special.Forces.Unit.2011.mkv", R"j({"type":"movie","show_name":"Special Forces Unit","year":2011})j"},
    });
}

TEST_F(ReleaseNames, NameFormFaults) {
    expect_all({
        // A number followed by a decimal point and digits is no episode number.
        {"Starlight Rangers - 5.1 Surround.mkv",
         R"j({"type":"unknown","show_name":"Starlight Rangers - 5 1 Surround"})j"},
        {"Harbor Lights (2020) 1080p DD5.1 - 2.4GB ESub.mkv",
         R"j({"type":"movie","show_name":"Harbor Lights","year":2020,"quality":"1080p","audio":"DD5.1"})j"},
        {"Starlight Rangers - 05.720p.mkv",
         R"j({"type":"tv","show_name":"Starlight Rangers","episodes":[5],"absolute":true,"quality":"720p"})j"},
        // Empty and unclosed brackets never stay in a name.
        {"Curious Minds - Brain Lab S2 (Ep 6) (English).mkv",
         R"j({"type":"tv","show_name":"Curious Minds - Brain Lab","season":2,"episodes":[6]})j"},
        {"Starlight Rangers (x264) - 05.mkv",
         R"j({"type":"tv","show_name":"Starlight Rangers","episodes":[5],"absolute":true,"codec":"x264"})j"},
        {"Starlight Rangers [ep 05].mkv",
         R"j({"type":"tv","show_name":"Starlight Rangers","episodes":[5],"absolute":true})j"},
        // Season and episode words with other text between them.
        {"Kettle.Creek.Season.2.720p.Episode.5.mkv",
         R"j({"type":"tv","show_name":"Kettle Creek","season":2,"episodes":[5],"quality":"720p"})j"},
        {"Les Voisins Saison 3 VOSTFR Episode 12.mkv",
         R"j({"type":"tv","show_name":"Les Voisins","season":3,"episodes":[12]})j"},
        // A version suffix on every absolute form.
        {"Starlight Rangers Episode 366v2.mp4",
         R"j({"type":"tv","show_name":"Starlight Rangers","episodes":[366],"absolute":true})j"},
        {"Starlight.Rangers.E07v2.mkv",
         R"j({"type":"tv","show_name":"Starlight Rangers","episodes":[7],"absolute":true})j"},
        {"Starlight Rangers - 07v2.mkv",
         R"j({"type":"tv","show_name":"Starlight Rangers","episodes":[7],"absolute":true})j"},
    });
}

TEST_F(ReleaseNames, CleanNameDropsLooseBracketsAndReleaseWords) {
    struct Case {
        const char* raw;
        const char* clean;
    };
    const Case cases[] = {
        {"Show (x264)", "Show"},
        {"Show [ ] Name", "Show Name"},
        {"Show S2 (", "Show S2"},
        {"Show ) Name", "Show Name"},
        {"Show ( [] )", "Show"},
        {"Show (US) (", "Show (US)"},
        {"Show [Group]", "Show [Group]"},
        {"Brazil Criterion Edition", "Brazil"},
        {"Show.Name.(Extended.Cut)", "Show Name"},
        {"Extended Stay", "Extended Stay"},
    };
    for (const auto& c : cases) EXPECT_EQ(_clean_name(c.raw), c.clean) << c.raw;
}

}  // namespace
}  // namespace kelvora
