/*
 * Passes calls on Object references to the provider's Dispatch and keeps the providers in a table
 * by programmatic name. create_object looks up the factory that register_provider stored and wraps
 * what it returns. Every get, put or call goes through checked(), so an empty reference raises
 * Error before any provider is reached. A result that is not an object comes back as an empty
 * reference. ensure_private_folder turns a folder problem into an Error carrying that problem's
 * text.
 */
#include "spreadsheet/automation/automation.h"

#include <map>

namespace automation {

files::Folder ensure_private_folder(const std::string& path) {
    files::Folder folder;
    files::FolderProblem problem;
    if (!files::open_private_folder(path, true, folder, problem)) {
        throw Error(files::folder_problem_text(problem));
    }
    return folder;
}

namespace {

// A function-local static is built on first use, so providers can register from other static
// initializers without depending on initialization order.
std::map<std::string, Factory>& registry() {
    static std::map<std::string, Factory> providers;
    return providers;
}

// Monostate, bool, integer and text results, and a null pointer, all give an empty Object.
Object to_object(const Value& value) {
    if (const auto* obj = std::get_if<DispatchPtr>(&value)) {
        return Object(*obj);
    }
    return Object();
}

} // namespace

Dispatch& Object::checked() const {
    if (!target_) {
        throw Error("Object reference not set.");
    }
    return *target_;
}

Object Object::get(const std::string& member) const {
    return to_object(checked().get(member, {}));
}

Object Object::get(const std::string& member, std::initializer_list<std::int32_t> args) const {
    return to_object(
        checked().get(member, std::span<const std::int32_t>(args.begin(), args.size())));
}

void Object::put(const std::string& member, bool value) const {
    checked().put(member, Value(value));
}

void Object::put(const std::string& member, std::int32_t value) const {
    checked().put(member, Value(value));
}

void Object::put(const std::string& member, const std::string& value) const {
    checked().put(member, Value(value));
}

void Object::put(const std::string& member, const char* value) const {
    checked().put(member, Value(std::string(value)));
}

Object Object::call(const std::string& member) const {
    return to_object(checked().call(member));
}

// Registering again under the same progId replaces the earlier factory.
void register_provider(const std::string& progId, Factory factory) {
    if (factory) {
        registry()[progId] = std::move(factory);
    } else {
        registry().erase(progId);
    }
}

// Two separate failures: no provider under the name, or a provider whose factory returns null.
Object create_object(const std::string& progId) {
    auto it = registry().find(progId);
    if (it == registry().end()) {
        throw Error("Invalid class string: " + progId);
    }
    DispatchPtr obj = it->second();
    if (!obj) {
        throw Error("Cannot create object: " + progId);
    }
    return Object(std::move(obj));
}

// Rejects a null object pointer as well as a value of any other type.
DispatchPtr as_object(const Value& value) {
    if (const auto* obj = std::get_if<DispatchPtr>(&value)) {
        if (*obj) {
            return *obj;
        }
    }
    throw Error("Type mismatch.");
}

} // namespace automation
