#pragma once
// The process activity the application holds while it records, uploads or watches for a call.
#include <mutex>
#include <optional>
#include <string>

namespace morvaglint::app {

// Thread: its owner's. At most one activity is held at a time; end() before the next begin().
class ProcessActivity {
public:
    virtual ~ProcessActivity() = default;
    virtual void begin(const std::string& reason) = 0;
    virtual void end() = 0;
};

// Linux throttles no background process and the system may sleep when idle (the recorder holds its own
// sleep guard while it records), so the activity is only recorded. Thread: any.
class RecordedProcessActivity final : public ProcessActivity {
public:
    void begin(const std::string& reason) override;
    void end() override;
    // The held activity's reason, if one is held.
    std::optional<std::string> reason() const;

private:
    mutable std::mutex lock_;
    std::optional<std::string> reason_;
};

} // namespace morvaglint::app
