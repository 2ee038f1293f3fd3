/*
 * Converts the run options (operation, conflict strategy, link fallback) between their enum values
 * and the exact lower-case texts that the command line, settings, manifests and journals use, and
 * says which operations are links and how an operation reads in progress lines. The parse
 * functions try each value's to_text in turn, so every text is spelled in one place and a text
 * that reads back always matches what was written.
 */
#include "kelvora/renaming/run_options.h"

namespace kelvora {

std::string_view to_text(Operation operation) {
    switch (operation) {
        case Operation::copy:
            return "copy";
        case Operation::hardlink:
            return "hardlink";
        case Operation::reflink:
            return "reflink";
        case Operation::symlink:
            return "symlink";
        // The rename case leaves the switch rather than returning, so the text after it also
        // covers a value that matches no case.
        case Operation::rename:
            break;
    }
    return "rename";
}

std::string_view to_text(ConflictStrategy strategy) {
    switch (strategy) {
        case ConflictStrategy::overwrite:
            return "overwrite";
        case ConflictStrategy::suffix:
            return "suffix";
        case ConflictStrategy::skip:
            break;
    }
    return "skip";
}

// Any value other than copy reads as "fail".
std::string_view to_text(LinkFallback fallback) { return fallback == LinkFallback::copy ? "copy" : "fail"; }

// Every operation is tried against its own to_text, so the accepted spellings cannot drift from
// the written ones.
std::optional<Operation> parse_operation(std::string_view text) {
    for (Operation op :
         {Operation::rename, Operation::copy, Operation::hardlink, Operation::reflink, Operation::symlink})
        if (text == to_text(op)) return op;
    return std::nullopt;
}

std::optional<ConflictStrategy> parse_conflict_strategy(std::string_view text) {
    if (text == "skip") return ConflictStrategy::skip;
    if (text == "overwrite") return ConflictStrategy::overwrite;
    if (text == "suffix") return ConflictStrategy::suffix;
    return std::nullopt;
}

std::optional<LinkFallback> parse_link_fallback(std::string_view text) {
    if (text == "fail") return LinkFallback::fail;
    if (text == "copy") return LinkFallback::copy;
    return std::nullopt;
}

bool is_link_operation(Operation operation) {
    return operation == Operation::hardlink || operation == Operation::reflink || operation == Operation::symlink;
}

// Only the two link kinds get their own words; reflink, rename and copy read as their stored text,
// so reflink shows as "reflink".
std::string_view operation_words(Operation operation) {
    switch (operation) {
        case Operation::hardlink:
            return "hard link";
        case Operation::symlink:
            return "symbolic link";
        default:
            return to_text(operation);
    }
}

}  // namespace kelvora
