// Late-bound automation: objects called by member name, created by
// programmatic name. A provider implements Dispatch for its objects; the
// export code only ever sees Object references.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>

#include "files/private_files.h"

namespace automation {

// A failing call. The text is the provider's own description, or
// "Unknown name." for a member the object does not know.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A workbook that is saved whole but could not be shown (no application to
// open its file): its text says where the file is.
class NotShownError : public Error {
  public:
    using Error::Error;
};

inline constexpr const char* UNKNOWN_NAME = "Unknown name.";

// Makes `folder` one of the program's private folders and opens it (see
// files::open_private_folder); raises Error with the text that names the
// folder and the problem.
files::Folder ensure_private_folder(const std::string& folder);

class Dispatch;
using DispatchPtr = std::shared_ptr<Dispatch>;

// A value passed to a property put or returned by a get or a call.
using Value = std::variant<std::monostate, bool, std::int32_t, std::string, DispatchPtr>;

// The provider side of an automation object.
class Dispatch {
  public:
    virtual ~Dispatch() = default;
    // Property get, with integer arguments (Item(1), Columns(c), Cells(r, c)) or none.
    virtual Value get(const std::string& member, std::span<const std::int32_t> args) = 0;
    // Property put of a boolean, a 32-bit integer or a text.
    virtual void put(const std::string& member, const Value& value) = 0;
    // Method call without arguments (Add, Quit).
    virtual Value call(const std::string& member) = 0;
};

// A reference to an automation object; empty until set. Copies share the object.
class Object {
  public:
    Object() = default;
    explicit Object(DispatchPtr target) : target_(std::move(target)) {}

    Object get(const std::string& member) const;
    Object get(const std::string& member, std::initializer_list<std::int32_t> args) const;
    void put(const std::string& member, bool value) const;
    void put(const std::string& member, std::int32_t value) const;
    void put(const std::string& member, const std::string& value) const;
    void put(const std::string& member, const char* value) const;
    // Calls a method; its result is an object reference (empty if none).
    Object call(const std::string& member) const;

    bool empty() const { return !target_; }
    void release() { target_.reset(); }
    const DispatchPtr& target() const { return target_; }

  private:
    Dispatch& checked() const;
    DispatchPtr target_;
};

using Factory = std::function<DispatchPtr()>;

// Makes `factory` the provider of objects created as `progId`, replacing any
// earlier one. An empty factory removes the provider.
void register_provider(const std::string& progId, Factory factory);
// Creates an object by programmatic name; raises Error when no provider is
// registered or the provider fails to start.
Object create_object(const std::string& progId);

// Helper for providers: the object held by a value, or Error.
DispatchPtr as_object(const Value& value);

} // namespace automation
