// The texts of operations and conflict strategies are read only where they come in (command
// line, settings, records), and anything but the exact texts is refused there.

#include "kelvora/renaming/run_options.h"

#include "fakes/file_tree.h"
#include "kelvora/renaming/plan_executor.h"
#include "kelvora/renaming/undo.h"

#include <gtest/gtest.h>

namespace kelvora {
namespace {

using testing::TempDir;
using testing::write_file;

// Every value of each enum survives to_text followed by parse. Parsing accepts only the exact
// lower-case text: a change of case, leading or trailing whitespace, a trailing newline, an inner
// space, or a word from another list all give std::nullopt.
TEST(RunOptions, ExactTextsRoundTripAndEverythingElseIsRefused) {
    for (Operation op :
         {Operation::rename, Operation::copy, Operation::hardlink, Operation::reflink, Operation::symlink})
        EXPECT_EQ(parse_operation(to_text(op)), op);
    for (LinkFallback f : {LinkFallback::fail, LinkFallback::copy}) EXPECT_EQ(parse_link_fallback(to_text(f)), f);
    EXPECT_EQ(to_text(Operation::hardlink), "hardlink");
    // skip is a conflict-strategy text, not a link fallback, so it is refused here.
    EXPECT_EQ(parse_link_fallback("skip"), std::nullopt);
    for (ConflictStrategy c : {ConflictStrategy::skip, ConflictStrategy::overwrite, ConflictStrategy::suffix})
        EXPECT_EQ(parse_conflict_strategy(to_text(c)), c);
    EXPECT_EQ(to_text(Operation::copy), "copy");
    EXPECT_EQ(to_text(ConflictStrategy::suffix), "suffix");

    for (const char* text : {"", "move", "Rename", "COPY", " copy", "rename ", "skipped", "hard link", "HardLink"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_operation(text), std::nullopt);
    }
    // rename is an operation text, which the conflict-strategy parser does not take.
    for (const char* text : {"", "merge", "Skip", "keep", "suffix\n", "rename"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_conflict_strategy(text), std::nullopt);
    }
}

TEST(RunOptions, ARecordWithAnUnknownOperationIsNotUndoneAsAMove) {
    struct Case {
        const char* name;
        const char* file;
        std::string text;
    };
    // One successful result whose action is move, a text that parse_operation refuses. Both record
    // forms below carry it; the journal form has a header line, a begin line and a result line.
    const std::string result =
        R"({"success": true, "source": "SRC", "destination": "DST", "action": "move", "error": null})";
    const Case cases[] = {
        {"manifest", "rename_manifest_20240101_000000.json",
         R"({"version": 1, "mode": "move", "results": [)" + result + "]}"},
        {"journal", "rename_manifest_20240101_000000.journal",
         "{\"journal\":1,\"mode\":\"move\"}\n{\"begin\":{\"source\":\"SRC\",\"destination\":\"DST\",\"action\":"
         "\"move\"}}\n"
         "{\"result\":" +
             result + "}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "TV/a.mkv", "a");
        std::string text = c.text;
        for (auto [from, to] : {std::pair<std::string, std::string>{"SRC", (dir / "dl/a.mkv").string()},
                                {"DST", (dir / "TV/a.mkv").string()}}) {
            // Replaces every SRC and DST placeholder with the real paths under the temporary
            // folder, searching again until none is left.
            for (std::size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
        }
        write_file(dir / "logs" / c.file, text);

        // Undo must stop on the unknown action instead of treating it as a rename: nothing moves,
        // one error is counted, and the message names the refused text.
        const UndoStats stats = undo_last_operation(dir / "logs");
        EXPECT_EQ(stats.restored, 0);
        EXPECT_EQ(stats.errors, 1);
        EXPECT_NE(stats.error.value_or("").find("Unknown operation \"move\""), std::string::npos)
            << stats.error.value_or("");
        EXPECT_TRUE(std::filesystem::exists(dir / "TV/a.mkv"));
        EXPECT_FALSE(std::filesystem::exists(dir / "dl/a.mkv"));
        EXPECT_TRUE(std::filesystem::exists(dir / "logs" / c.file));  // kept, not marked undone
    }
}

}  // namespace
}  // namespace kelvora
