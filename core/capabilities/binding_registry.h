// Registry of the native model capabilities ("native model bindings").
//
// Each capability registers a dotted name and an install function during
// static initialisation; the module body installs them all, in byte-wise name
// order, before it defines anything else. The registry is generic over the
// module type so that the core stays free of Python and tests can use a
// private registry with a plain module stand-in.
#pragma once

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorn {

template <class Module>
class NativeModelBindingRegistry {
public:
    using InstallFn = void (*)(Module&);

    struct Entry {
        std::string name;
        InstallFn install = nullptr;
    };

    // Appends without any check: emptiness, null functions and duplicates are
    // reported at installation, where the module import can fail cleanly.
    const void* add(const void* token, const char* name, InstallFn install) {
        entries_.push_back(Entry{name ? std::string(name) : std::string(), install});
        return token;
    }

    // Installs a sorted copy; the registry itself is never reordered. Entries
    // sorted before a failing one stay installed.
    void install_all(Module& module) const {
        std::vector<Entry> sorted = entries_;
        // std::string compares char_traits<char>, which orders as unsigned bytes
        // and puts a prefix before its extensions.
        std::sort(sorted.begin(), sorted.end(),
                  [](const Entry& a, const Entry& b) { return a.name < b.name; });
        for (std::size_t i = 0; i < sorted.size(); ++i) {
            const Entry& entry = sorted[i];
            if (entry.name.empty() || entry.install == nullptr) {
                throw std::runtime_error("invalid native model binding registration");
            }
            if (i > 0 && entry.name == sorted[i - 1].name) {
                throw std::runtime_error("duplicate native model binding: " + entry.name);
            }
            entry.install(module);
        }
    }

    const std::vector<Entry>& entries() const { return entries_; }

private:
    std::vector<Entry> entries_;
};

}  // namespace vorn
