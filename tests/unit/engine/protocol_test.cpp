/*
 * Pins the JSON text sent to the master and the values read from its messages. Most outgoing
 * messages are compared as whole strings, so key order, spacing and escaping all count. Incoming
 * text goes through parsed() and then a reader; the task readers return a usable task even when
 * fields are missing or, for a render task, of the wrong kind. The heartbeat's preempt_p99_ms
 * follows the rounding rule that has its own test here.
 */
#include "engine/protocol.hpp"
#include "json/parse.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tarnevo::engine {
namespace {

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
// parse the test goes on with a default Value, so value() is not called on an error.
json::Value parsed(std::string_view text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value.ok()) << text;
    return value.ok() ? value.value() : json::Value{};
}

TEST(MasterProtocolTest, HelloIsCompactWithKeysInByteOrderAtEveryLevel) {
    ClientConfig config;
    config.cafe_id = "my-cafe";
    config.ceiling_w = 350;
    config.auth_token = "tarnevo_sk_1";
    config.master_id = "m-1";
    config.desk_id = "DESK-07";
    config.dedicated_mode = true;
    HardwareInfo hardware;
    hardware.gpu_name = "RTX \"3060\"";
    hardware.vram_mb = 12288;
    hardware.detected_engines = {"blender", "sim.freecad"};

    // The adjacent literals join into one string without line breaks. The desk's arch and
    // cycles_backend are not set above, so their defaults are pinned here too, as is "none" for a
    // Blender version that was not set.
    EXPECT_EQ(
        master_hello_json(config, hardware, 42, DeskState::free, {}),
        R"({"cafe_id":"my-cafe","ceiling_w":350,"desks":[{"arch":"sm_86","blender":"none","cached_assets":[],)"
        R"("cycles_backend":"OPTIX","dedicated":true,"desk_id":"DESK-07","engines":["blender","sim.freecad"],)"
        R"("gpu":"RTX \"3060\"","idle_secs":42,"state":"free","vram_mb":12288}],"key":"tarnevo_sk_1",)"
        R"("master_id":"m-1","t":"master_hello"})");

    hardware.blender_version = "4.1.0";
    const std::string with_assets = master_hello_json(config, hardware, 0, DeskState::player, {"aa", "bb"});
    EXPECT_NE(with_assets.find(R"("blender":"4.1.0","cached_assets":["aa","bb"])"), std::string::npos);
}

TEST(MasterProtocolTest, DeskStateHeartbeatAndAnswersAreByteExact) {
    EXPECT_EQ(
        desk_state_json({"ab"}, false, "DESK-01", 7, DeskState::player),
        R"({"cached_assets":["ab"],"dedicated":false,"desk_id":"DESK-01","idle_secs":7,"state":"player","t":"desk_state"})");
    // Without an eviction proof the heartbeat reports 5 ms, the same default that preempt_p99_ms
    // gives for nullopt.
    EXPECT_EQ(heartbeat_json(std::nullopt),
              R"({"energy_wh":0,"ocp_events":0,"preempt_p99_ms":5,"t":"heartbeat","tariff":"gunduz"})");
    // The members are filled by position, so reordering them in the struct would put values under
    // the wrong keys. variance_ppm comes out as 0 without being given.
    EXPECT_EQ(to_json(RenderResult{3, "D", "out/1.exr", "ff", 1500, "task-9"}),
              R"({"attempt":3,"desk_id":"D","output_key":"out/1.exr","output_sha256":"ff","render_ms":1500,)"
              R"("t":"render_result","task_id":"task-9","variance_ppm":0})");
    EXPECT_EQ(to_json(RenderFail{1, "", "preempted", "task-9"}),
              R"({"attempt":1,"desk_id":"","reason":"preempted","t":"render_fail","task_id":"task-9"})");
}

TEST(MasterProtocolTest, PreemptP99RoundsUpIntoTheU32Range) {
    auto proof = [](double p99) {
        EvictionProofReport report;
        report.p99_ms = p99;
        return std::optional<EvictionProofReport>(report);
    };
    struct Case {
        std::optional<EvictionProofReport> proof;
        std::uint32_t expected;
    };
    // A fraction rounds up, so 12.01 becomes 13 and the figure sent is not below the measured one,
    // while an exact 12.0 stays 12. Negative values and NaN give 0, and values too large give the
    // greatest u32. These limits must be applied before the conversion, since casting a double
    // outside the target's range is undefined in C++.
    const Case cases[] = {
        {std::nullopt, 5},          {proof(12.01), 13},
        {proof(12.0), 12},          {proof(0.0), 0},
        {proof(-4.5), 0},           {proof(std::numeric_limits<double>::quiet_NaN()), 0},
        {proof(1e12), 4294967295u}, {proof(std::numeric_limits<double>::infinity()), 4294967295u},
    };
    for (const Case& c : cases) {
        // The -1 only labels the case without a proof in a failure message.
        EXPECT_EQ(preempt_p99_ms(c.proof), c.expected) << (c.proof ? c.proof->p99_ms : -1);
    }
}

TEST(MasterProtocolTest, TaskFieldsOfTheWrongKindTakeTheirDefaults) {
    struct Case {
        std::string message;
        std::uint32_t attempt;
        std::string desk_id;
    };
    // An integer beyond 32 bits keeps its low 32 bits: 4294967297 gives 1, which could also be the
    // default, so 4294967298 giving 2 settles it. Numbers written with a point or an exponent
    // count as the wrong kind even when whole, and 2^64 no longer fits an unsigned 64-bit integer,
    // so these give 1. An empty desk_id is still a string and is kept; only a missing or
    // non-string one becomes DESK-01.
    const Case cases[] = {
        {R"({"t":"render_task","attempt":7,"desk_id":"D-2"})", 7, "D-2"},
        {R"({"t":"render_task","attempt":4294967297})", 1, "DESK-01"},
        {R"({"t":"render_task","attempt":4294967298})", 2, "DESK-01"},
        {R"({"t":"render_task","attempt":-3})", 1, "DESK-01"},
        {R"({"t":"render_task","attempt":2.5})", 1, "DESK-01"},
        {R"({"t":"render_task","attempt":2.0})", 1, "DESK-01"},
        {R"({"t":"render_task","attempt":1e3})", 1, "DESK-01"},
        {R"({"t":"render_task","attempt":"7"})", 1, "DESK-01"},
        {R"({"t":"render_task","attempt":18446744073709551616})", 1, "DESK-01"},
        {R"({"t":"render_task","desk_id":5})", 1, "DESK-01"},
        {R"({"t":"render_task","desk_id":""})", 1, ""},
        {R"({"t":"render_task"})", 1, "DESK-01"},
    };
    for (const Case& c : cases) {
        const RenderTask task = read_render_task(parsed(c.message));
        EXPECT_EQ(task.attempt, c.attempt) << c.message;
        EXPECT_EQ(task.desk_id, c.desk_id) << c.message;
    }
    // Each field falls back by itself: frame and samples are unusable and res_y is missing, yet
    // the valid res_x of 640 is kept.
    const RenderTask bare =
        read_render_task(parsed(R"({"t":"render_task","frame":-1,"res_x":640,"samples":1.5})"));
    EXPECT_EQ(bare.frame, 1u);
    EXPECT_EQ(bare.res_x, 640u);
    EXPECT_EQ(bare.res_y, 1080u);
    EXPECT_EQ(bare.samples, 128u);
}

TEST(MasterProtocolTest, ComputeParamsAreCopiedWholeAndOnlyAMissingOneIsEmpty) {
    EXPECT_EQ(read_compute_task(parsed(R"({"t":"compute_task"})")).params, json::Value(json::Object{}));
    // An explicit null stays null, which keeps it distinct from a missing params, read as an empty
    // object.
    EXPECT_TRUE(read_compute_task(parsed(R"({"t":"compute_task","params":null})")).params.is_null());
    // This message has no "t": the reader does not check the type, so telling messages apart is
    // left to its caller.
    const json::Value params =
        read_compute_task(parsed(R"({"params":{"solver":"calculix","n":[1,2]}})")).params;
    EXPECT_EQ(params, parsed(R"({"solver":"calculix","n":[1,2]})"));
}

TEST(MasterProtocolTest, MessageTypeIsAStringTOfAnObjectComparedExactly) {
    EXPECT_EQ(message_type(parsed(R"({"t":"render_task"})")), "render_task");
    // Case and the trailing space come back unchanged, so such a type does not equal
    // "render_task".
    EXPECT_EQ(message_type(parsed(R"({"t":"Render_task "})")), "Render_task ");
    EXPECT_EQ(message_type(parsed(R"({"t":5})")), std::nullopt);
    EXPECT_EQ(message_type(parsed(R"({"task":"x"})")), std::nullopt);
    EXPECT_EQ(message_type(parsed(R"(["t","render_task"])")), std::nullopt);
}

}  // namespace
}  // namespace tarnevo::engine
