#pragma once
// What a run does with each file, and what it does when a destination is taken. Inside the
// engine these are enums; the texts ("rename", "copy", "hardlink", "reflink", "symlink"; "skip",
// "overwrite", "suffix"; "fail", "copy") exist only where they are read or written: the command
// line, the settings file, manifests and journals.

#include <optional>
#include <string_view>

namespace kelvora {

// rename moves the file; copy writes a second, independent file. The three link operations leave
// the download where it is: hardlink gives it a second name (same file system only), reflink
// writes a copy-on-write clone that shares its blocks (file systems that can clone), symlink
// makes a symbolic link to its absolute path.
enum class Operation { rename, copy, hardlink, reflink, symlink };

enum class ConflictStrategy { skip, overwrite, suffix };

// What a hard link or reflink does where it cannot be made (another file system, a file system
// that cannot clone): that file fails and nothing is left of it, or it is copied instead.
enum class LinkFallback { fail, copy };

std::string_view to_text(Operation operation);
std::string_view to_text(ConflictStrategy strategy);
std::string_view to_text(LinkFallback fallback);

// The exact lower-case texts above; null for anything else (no default is guessed).
std::optional<Operation> parse_operation(std::string_view text);
std::optional<ConflictStrategy> parse_conflict_strategy(std::string_view text);
std::optional<LinkFallback> parse_link_fallback(std::string_view text);

// hardlink, reflink or symlink: the source stays where it is and is never cleaned up.
bool is_link_operation(Operation operation);
// The operation in words, for progress lines and the plan: "hard link", "reflink",
// "symbolic link" (and "rename", "copy").
std::string_view operation_words(Operation operation);

}  // namespace kelvora
