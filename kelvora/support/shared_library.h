#pragma once
// A system library opened when it is first needed instead of when the program starts. Libraries
// that only some commands use (the network client, the credential store, the desktop trash, the
// media demuxer) and the dozens of libraries they pull in are then neither mapped nor relocated
// by the commands that never touch them, which is most of a short command's start-up time.

#include <dlfcn.h>

#include <string>

namespace kelvora {

class SharedLibrary {
public:
    // `soname` is the library's versioned file name ("libcurl.so.4"): the major version whose
    // interface the code was compiled against. Symbols stay local to the handle.
    explicit SharedLibrary(const char* soname) : handle_(::dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {
        if (!handle_) note_error();
    }
    // The handle is kept for the life of the process: functions from it may still be running in
    // other threads while static objects are destroyed.
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    bool loaded() const { return handle_ != nullptr; }
    // Why opening or a look-up failed; empty while nothing failed.
    const std::string& error() const { return error_; }

    // Sets `fn` to the function `name` (searched in the library and the libraries it depends on);
    // false when it is missing.
    template <class Fn>
    bool get(Fn*& fn, const char* name) {
        fn = handle_ ? reinterpret_cast<Fn*>(::dlsym(handle_, name)) : nullptr;
        if (!fn && handle_) note_error();
        return fn != nullptr;
    }

private:
    void note_error() {
        const char* why = ::dlerror();
        error_ = why ? why : "unknown error";
    }

    void* handle_;
    std::string error_;
};

}  // namespace kelvora
