#pragma once
// A system library opened when it is first needed instead of when the program starts. Libraries
// that only some commands use (the network client, the credential store, the desktop trash, the
// media demuxer) and the dozens of libraries they pull in are then neither mapped nor relocated
// by the commands that never touch them, which is most of a short command's start-up time.

#include <dlfcn.h>

#include <functional>
#include <initializer_list>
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

// One function of a library's interface: the name it is exported under, and the member of the
// interface struct `Api` (a struct of function pointers) that receives it.
template <class Api>
struct ApiFunction {
    template <class Fn>
    ApiFunction(Fn* Api::*member, const char* exported)
        : name(exported),
          store([member](Api& api, void (*address)()) { api.*member = reinterpret_cast<Fn*>(address); }) {}

    const char* name;
    std::function<void(Api&, void (*)())> store;
};

// A library's interface, loaded from a table of its functions when the object is made. Made by
// load_api into a function-local static, the library is opened once, on first use, by whichever
// thread comes first:
//
//   static const LoadedApi<Curl>& curl = load_api<Curl>("libcurl.so.4", {
//       {&Curl::easy_init, "curl_easy_init"}, ...});
//   if (!curl.api()) ... curl.error()
template <class Api>
class LoadedApi {
public:
    LoadedApi(const char* soname, std::initializer_list<ApiFunction<Api>> table) : library_(soname) {
        for (const ApiFunction<Api>& function : table) {
            void (*address)() = nullptr;
            if (!library_.get(address, function.name)) return;
            function.store(api_, address);
        }
        loaded_ = library_.loaded();
    }

    // The interface with every function of the table, or null when the library or one of the
    // functions is missing.
    const Api* api() const { return loaded_ ? &api_ : nullptr; }
    // Why it could not be loaded; empty when it was.
    const std::string& error() const { return library_.error(); }

private:
    SharedLibrary library_;
    Api api_{};
    bool loaded_ = false;
};

// Loads the interface and keeps it for the life of the process, never destroyed: functions from
// the library may still be running in other threads while static objects are destroyed.
template <class Api>
const LoadedApi<Api>& load_api(const char* soname, std::initializer_list<ApiFunction<Api>> table) {
    return *new LoadedApi<Api>(soname, table);
}

}  // namespace kelvora
