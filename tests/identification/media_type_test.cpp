// Media types and identification sources: exact texts in and out, nothing guessed.

#include "kelvora/identification/media_type.h"

#include "kelvora/identification/filename_parser.h"

#include <gtest/gtest.h>

namespace kelvora {
namespace {

// Each value must survive to_text and then the matching parse unchanged. A new enum value is only
// checked here once it is added to these lists.
TEST(MediaTypeText, ExactTextsRoundTripAndEverythingElseIsRefused) {
    for (MediaType t : {MediaType::unknown, MediaType::tv, MediaType::movie})
        EXPECT_EQ(parse_media_type(to_text(t)), t);
    for (IdentificationSource s : {IdentificationSource::filename, IdentificationSource::hash,
                                   IdentificationSource::metadata, IdentificationSource::folder})
        EXPECT_EQ(parse_identification_source(to_text(s)), s);
    // Matching is exact. Capitalised, plural, padded, synonymous or empty text gives nullopt,
    // never the nearest value.
    for (const char* text : {"", "auto", "TV", "movies", "show", " tv"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_media_type(text), std::nullopt);
    }
    for (const char* text : {"", "file", "Hash", "title", "folders"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_identification_source(text), std::nullopt);
    }
}

TEST(MediaTypeText, ParsedMediaWritesItsTypeAsText) {
    // to_json writes the type with the same texts: a season code gives "tv", a title with a year
    // gives "movie", and a bare word gives "unknown".
    EXPECT_EQ(to_json(parse_media_filename("Show.S01E02.mkv"))["type"], "tv");
    EXPECT_EQ(to_json(parse_media_filename("Inception.2010.mkv"))["type"], "movie");
    EXPECT_EQ(to_json(parse_media_filename("notes"))["type"], "unknown");
}

}  // namespace
}  // namespace kelvora
