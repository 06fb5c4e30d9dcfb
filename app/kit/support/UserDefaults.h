#pragma once
// The application's typed user defaults: values keep their JSON type (a Boolean stays a Boolean).
#include "app/kit/support/Environment.h"
#include "app/kit/support/Json.h"

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace morvaglint::app {

// Thread: any; each store keeps its values under its own lock.
class UserDefaults {
public:
    virtual ~UserDefaults() = default;
    virtual std::optional<Json> value(std::string_view key) const = 0;
    virtual void set(std::string_view key, Json value) = 0;
    virtual void remove(std::string_view key) = 0;

    // Only a JSON string reads as text, only a JSON Boolean as a Boolean.
    std::optional<std::string> string(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;
};

class MemoryUserDefaults : public UserDefaults {
public:
    MemoryUserDefaults() = default;
    explicit MemoryUserDefaults(Json values);
    std::optional<Json> value(std::string_view key) const override;
    void set(std::string_view key, Json value) override;
    void remove(std::string_view key) override;

protected:
    // Called under the lock after every change, with all values.
    virtual void changed(const Json& values) { (void)values; }

private:
    mutable std::mutex lock_;
    Json values_ = Json::object();
};

// One JSON object in a file, read once, rewritten whole and atomically on every change. An unreadable
// or malformed file reads as empty (one that is not a regular file, or larger than `readLimit`, is logged
// and replaced by the next change); a failed write keeps the value in memory and logs one line.
class FileUserDefaults : public MemoryUserDefaults {
public:
    // Settings are a few short values; a file this large is not ours.
    static constexpr size_t readLimit = 1 << 20;

    explicit FileUserDefaults(std::filesystem::path file);

    // ${XDG_CONFIG_HOME:-$HOME/.config}/Morvaglint/defaults.json
    static std::filesystem::path standardPath(const Environment& env);

protected:
    void changed(const Json& values) override;

private:
    std::filesystem::path file_;
};

} // namespace morvaglint::app
