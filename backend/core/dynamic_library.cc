/*
 * Opens a library through the system loader and looks its functions up by name; a lookup before a
 * successful open gives null.
 */
#include "backend/core/dynamic_library.h"

#include <dlfcn.h>

namespace movelta {

std::string library_file(const std::string& stem, int major) {
#ifdef __APPLE__
  return stem + "." + std::to_string(major) + ".dylib";
#else
  return stem + ".so." + std::to_string(major);
#endif
}

bool DynamicLibrary::open(const std::string& file, std::string& error) {
  file_ = file;
  // RTLD_NOW resolves undefined functions here, so a missing one fails the open, not a later call.
  handle_ = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* why = ::dlerror();
    error = why ? why : "cannot load " + file;
  }
  return handle_ != nullptr;
}

void* DynamicLibrary::symbol(const char* name) const { return handle_ ? ::dlsym(handle_, name) : nullptr; }

}  // namespace movelta
