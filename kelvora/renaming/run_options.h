#pragma once
// What a run does with each file, and what it does when a destination is taken. Inside the
// engine these are enums; the texts ("rename", "copy"; "skip", "overwrite", "suffix") exist only
// where they are read or written: the command line, the settings file, manifests and journals.

#include <optional>
#include <string_view>

namespace kelvora {

enum class Operation { rename, copy };

enum class ConflictStrategy { skip, overwrite, suffix };

std::string_view to_text(Operation operation);
std::string_view to_text(ConflictStrategy strategy);

// The exact lower-case texts above; null for anything else (no default is guessed).
std::optional<Operation> parse_operation(std::string_view text);
std::optional<ConflictStrategy> parse_conflict_strategy(std::string_view text);

}  // namespace kelvora
