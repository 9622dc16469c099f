// Shared libraries loaded at their first use instead of with the program.
//
// A library only some commands need (FFmpeg's libavformat for a video's
// frame rate, libcurl for HTTP) costs every start of the window the loading
// and relocation of it and of all it links, tens of milliseconds before the
// page can be shown. Such a library is opened here, by the file name with
// the major version of the headers the program was built against, and its
// functions are looked up by name.
#pragma once

#include <string>

namespace movelta {

// The file name of `stem` (say "libcurl") at major version `major` on this
// system: "libcurl.so.4" here, "libcurl.4.dylib" on macOS.
std::string library_file(const std::string& stem, int major);

class DynamicLibrary {
 public:
  // Opens the library `file`; false with the loader's reason in `error`.
  bool open(const std::string& file, std::string& error);

  // Points `fn` at the library's function `name`; false, with `fn` null and
  // `error` naming the function, when the library has none of that name.
  template <class Fn>
  bool bind(Fn& fn, const char* name, std::string& error) const {
    fn = reinterpret_cast<Fn>(symbol(name));
    if (!fn) error = file_ + " has no function " + name;
    return fn != nullptr;
  }

 private:
  void* symbol(const char* name) const;

  void* handle_ = nullptr;  // never closed: the functions stay in use until the program ends
  std::string file_;
};

}  // namespace movelta
