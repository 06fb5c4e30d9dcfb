// The state words of the recorder, its tracks, its streams and the power events keep their spelling (the
// application, the end-to-end tests and the journal's readers depend on it), and each reads back as its member.
#include "recorder/core/Session.h"
#include "recorder/devices/LiveRecorder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvaglint::recorder {
namespace {

template <class Enum, class Members, class Parse>
void expectWords(const Members& members, Parse parse, const std::vector<std::string>& words) {
    std::vector<std::string> written;
    for (Enum member : members) {
        written.emplace_back(rawValue(member));
        EXPECT_EQ(parse(rawValue(member)), member) << rawValue(member);
    }
    EXPECT_EQ(written, words);
    EXPECT_EQ(parse(""), std::nullopt);
    EXPECT_EQ(parse("Idle"), std::nullopt);
}

TEST(StateWords, EveryWordReadsBackAsItsMember) {
    expectWords<RecorderState>(allRecorderStates, parseRecorderState, {"idle", "recording", "paused"});
    expectWords<TrackState>(allTrackStates, parseTrackState, {"down", "waiting", "recording", "paused", "finished"});
    expectWords<StreamState>(allStreamStates, parseStreamState, {"started", "failed", "stopped", "rebuilt"});
    expectWords<PowerState>(allPowerStates, parsePowerState, {"will_sleep", "did_wake"});
}

} // namespace
} // namespace morvaglint::recorder
