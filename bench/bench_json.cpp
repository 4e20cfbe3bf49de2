// JSON benchmarks: the library's parser and encoder beside the peers that a
// game server would otherwise use, doing the same work in the same binary.
//
// Parse: parse the text, look one member up by name, read it as a number,
// release everything. The member looked up is the last one of each text, so
// that no parser gains from stopping early. Encode: build the demonstration
// object and produce its text.
//
// After Google Benchmark's own table, a summary gives the median CPU time of
// each benchmark over its repetitions and, per case, how many times faster
// the library is than each peer (peer time / library time).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kestrelvaunty/json/json_encoder.hpp"
#include "kestrelvaunty/json/json_parser.hpp"
#include "kestrelvaunty/util/str.hpp"
#include "support/requests.hpp"

#if KV_BENCH_CJSON
#include <cjson/cJSON.h>
#endif
#if KV_BENCH_RAPIDJSON
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#endif
#if KV_BENCH_SIMDJSON
#include <simdjson.h>
#endif

namespace kv = kestrelvaunty;

namespace {

struct Text {
    const char* label;
    std::string json;
    std::string last_key;
    double expected;
};

std::vector<Text>& texts()
{
    static std::vector<Text> all = {
        {"demo", R"({"age": 27, "test": true, "tab": [1, 2, 3, 4, 5], "obj": {"age": 27}, "nb": 27.8 })", "nb", 27.8},
        {"move", R"({"x": 3, "y": 4})", "y", 4.0},
        {"flat40", kvtest::flat_object(), "player_rank_39", 273.0},
    };
    return all;
}

// --- Parse + one lookup + number --------------------------------------------

double kv_parse(const Text& t)
{
    kv::JsonParser parser;
    if (kv::json_parse(&parser, t.json.c_str()) != 0) {
        return NAN;
    }
    const double value = kv::get_number(&parser, t.last_key.c_str());
    kv::clean_json_parser(&parser);
    return value;
}

#if KV_BENCH_CJSON
double cjson_parse(const Text& t)
{
    cJSON* root = cJSON_Parse(t.json.c_str());
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, t.last_key.c_str());
    const double value = cJSON_IsNumber(item) ? item->valuedouble : NAN;
    cJSON_Delete(root);
    return value;
}
#endif

#if KV_BENCH_RAPIDJSON
// RapidJSON at its fastest usual setting: the document's values go into a
// buffer on the stack (its default pool would first allocate 64 KiB), the
// parse stack is its own.
double rapidjson_parse(const Text& t)
{
    char buffer[8192];
    rapidjson::MemoryPoolAllocator<> pool(buffer, sizeof buffer);
    rapidjson::Document document(&pool);
    document.Parse(t.json.c_str(), t.json.size());
    if (document.HasParseError() || !document.IsObject()) {
        return NAN;
    }
    const auto member = document.FindMember(t.last_key.c_str());
    return member != document.MemberEnd() && member->value.IsNumber() ? member->value.GetDouble() : NAN;
}
#endif

#if KV_BENCH_SIMDJSON
// The on-demand API as its documentation uses it: one parser reused for every
// document, and input that already carries simdjson's padding (made before
// timing, as a server would read into a padded buffer).
struct SimdjsonState {
    simdjson::ondemand::parser parser;
    std::vector<simdjson::padded_string> padded;
};

SimdjsonState& simdjson_state()
{
    static SimdjsonState state;
    if (state.padded.empty()) {
        for (const Text& t : texts()) {
            state.padded.emplace_back(t.json);
        }
    }
    return state;
}

double simdjson_parse(size_t which)
{
    SimdjsonState& state = simdjson_state();
    const Text& t = texts()[which];
    auto document = state.parser.iterate(state.padded[which]);
    double value = NAN;
    if (document[t.last_key].get_double().get(value) != simdjson::SUCCESS) {
        return NAN;
    }
    return value;
}
#endif

// --- Encode ------------------------------------------------------------------

size_t kv_encode()
{
    kv::JsonEncoder encoder;
    kv::ini_encoder(&encoder);
    kv::add_number(&encoder, "nb", 2, 25.698);
    kv::add_integer(&encoder, "int", 846);
    kv::add_string(&encoder, "aze", "rty");
    kv::add_boolean(&encoder, "bool", 0);
    kv::add_value(&encoder, "\"test\": \"aze\nrty\"");
    char* text = kv::json_encode(&encoder);
    const size_t length = std::strlen(text);
    benchmark::DoNotOptimize(text);
    std::free(text);
    kv::clean_json_encoder(&encoder);
    return length;
}

#if KV_BENCH_RAPIDJSON
// The same members through RapidJSON's Writer; two decimals, truncated as
// the library writes them. The last string is escaped (\n), which RapidJSON
// cannot avoid; the library writes it raw.
size_t rapidjson_encode()
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.SetMaxDecimalPlaces(2);
    writer.StartObject();
    writer.Key("nb");
    writer.Double(25.698);
    writer.Key("int");
    writer.Int(846);
    writer.Key("aze");
    writer.String("rty");
    writer.Key("bool");
    writer.Bool(false);
    writer.Key("test");
    writer.String("aze\nrty");
    writer.EndObject();
    const char* text = buffer.GetString();
    benchmark::DoNotOptimize(text);
    return buffer.GetSize();
}
#endif

#if KV_BENCH_CJSON
size_t cjson_encode()
{
    cJSON* object = cJSON_CreateObject();
    cJSON_AddNumberToObject(object, "nb", 25.698);
    cJSON_AddNumberToObject(object, "int", 846);
    cJSON_AddStringToObject(object, "aze", "rty");
    cJSON_AddFalseToObject(object, "bool");
    cJSON_AddStringToObject(object, "test", "aze\nrty");
    char* text = cJSON_PrintUnformatted(object);
    const size_t length = std::strlen(text);
    benchmark::DoNotOptimize(text);
    cJSON_free(text);
    cJSON_Delete(object);
    return length;
}
#endif

// --- Registration --------------------------------------------------------------

// Every case also runs by name outside Google Benchmark, a fixed number of
// times, for instruction counting (valgrind --tool=callgrind), which a noisy
// shared machine does not disturb: bench_json --run NAME COUNT.
std::map<std::string, std::function<double()>>& cases()
{
    static std::map<std::string, std::function<double()>> all;
    return all;
}

template <typename F>
void register_case(const std::string& name, F work)
{
    cases()[name] = [work] { return static_cast<double>(work()); };
    benchmark::RegisterBenchmark(name.c_str(), [work](benchmark::State& state) {
        for (auto _ : state) {
            benchmark::DoNotOptimize(work());
        }
    });
}

// Every peer must read the same value as the library, or the comparison
// means nothing.
bool check_same_results()
{
    bool ok = true;
    auto expect = [&ok](const char* who, const Text& t, double got) {
        if (!(std::fabs(got - t.expected) < 1e-9)) {
            std::fprintf(stderr, "bench_json: %s on %s read %g, expected %g\n", who, t.label, got, t.expected);
            ok = false;
        }
    };
    for (size_t i = 0; i < texts().size(); i++) {
        const Text& t = texts()[i];
        expect("kestrelvaunty", t, kv_parse(t));
#if KV_BENCH_CJSON
        expect("cJSON", t, cjson_parse(t));
#endif
#if KV_BENCH_RAPIDJSON
        expect("RapidJSON", t, rapidjson_parse(t));
#endif
#if KV_BENCH_SIMDJSON
        expect("simdjson", t, simdjson_parse(i));
#endif
    }
    char buffer[24];
    kv::ftoa(buffer, 2, 25.698f);
    if (std::strcmp(buffer, "25.69") != 0 || kv_encode() != 73) {
        std::fprintf(stderr, "bench_json: the library's encoder or ftoa gave unexpected text\n");
        ok = false;
    }
    return ok;
}

void register_all()
{
    for (size_t i = 0; i < texts().size(); i++) {
        const Text* t = &texts()[i];
        const std::string suffix = std::string("/") + t->label;
        register_case("parse/kestrelvaunty" + suffix, [t] { return kv_parse(*t); });
#if KV_BENCH_CJSON
        register_case("parse/cJSON" + suffix, [t] { return cjson_parse(*t); });
#endif
#if KV_BENCH_RAPIDJSON
        register_case("parse/RapidJSON" + suffix, [t] { return rapidjson_parse(*t); });
#endif
#if KV_BENCH_SIMDJSON
        register_case("parse/simdjson-ondemand" + suffix, [i] { return simdjson_parse(i); });
#endif
    }
    register_case("encode/kestrelvaunty/demo", kv_encode);
#if KV_BENCH_RAPIDJSON
    register_case("encode/RapidJSON-Writer/demo", rapidjson_encode);
#endif
#if KV_BENCH_CJSON
    register_case("encode/cJSON/demo", cjson_encode);
#endif
    register_case("ftoa/kestrelvaunty/25.698", [] {
        char buffer[24];
        float value = 25.698f;
        benchmark::DoNotOptimize(value);
        kv::ftoa(buffer, 2, value);
        benchmark::DoNotOptimize(buffer);
        return buffer[0];
    });
    register_case("ftoa/snprintf/25.698", [] {
        char buffer[24];
        float value = 25.698f;
        benchmark::DoNotOptimize(value);
        std::snprintf(buffer, sizeof buffer, "%.2f", static_cast<double>(value));
        benchmark::DoNotOptimize(buffer);
        return buffer[0];
    });
    register_case("ftoa/to_chars/25.698", [] {
        char buffer[24];
        float value = 25.698f;
        benchmark::DoNotOptimize(value);
        *std::to_chars(buffer, buffer + sizeof buffer - 1, value, std::chars_format::fixed, 2).ptr = '\0';
        benchmark::DoNotOptimize(buffer);
        return buffer[0];
    });
}

// --- Summary -------------------------------------------------------------------

// Keeps Google Benchmark's console output and collects each repetition's CPU
// time per benchmark, to print medians and ratios at the end.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) {
                continue;
            }
            // Times are reported in the benchmark's unit; ns is the default.
            times_[run.run_name.function_name].push_back(run.GetAdjustedCPUTime());
        }
    }

    void print_summary() const
    {
        // name -> "operation/library/case"
        struct Key {
            std::string op, lib, subject;
        };
        auto split = [](const std::string& name) {
            Key k;
            const size_t a = name.find('/');
            const size_t b = name.find('/', a + 1);
            k.op = name.substr(0, a);
            k.lib = name.substr(a + 1, b - a - 1);
            k.subject = name.substr(b + 1);
            return k;
        };
        std::map<std::string, std::map<std::string, double>> medians;  // op/case -> lib -> ns
        std::vector<std::string> order;
        std::map<std::string, size_t> reps;
        for (const auto& [name, values] : times_) {
            std::vector<double> v = values;
            std::sort(v.begin(), v.end());
            const double median = v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
            const Key k = split(name);
            const std::string group = k.op + "/" + k.subject;
            if (medians.find(group) == medians.end()) {
                order.push_back(group);
            }
            medians[group][k.lib] = median;
            reps[group] = std::max(reps[group], v.size());
        }
        std::printf("\nSUMMARY median CPU ns per operation; ratio = peer time / kestrelvaunty time (>1: kestrelvaunty "
                    "faster)\n");
        std::printf("%-20s %-22s %12s %10s %5s\n", "case", "library", "median_ns", "ratio", "reps");
        std::sort(order.begin(), order.end());
        for (const std::string& group : order) {
            const auto& libs = medians.at(group);
            const auto own = libs.find("kestrelvaunty");
            for (const auto& [lib, ns] : libs) {
                if (own != libs.end() && lib != "kestrelvaunty") {
                    std::printf("%-20s %-22s %12.1f %10.2f %5zu\n", group.c_str(), lib.c_str(), ns, ns / own->second,
                                reps.at(group));
                } else {
                    std::printf("%-20s %-22s %12.1f %10s %5zu\n", group.c_str(), lib.c_str(), ns, "-", reps.at(group));
                }
            }
        }
        std::fflush(stdout);
    }

private:
    std::map<std::string, std::vector<double>> times_;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "--run") == 0) {
        register_all();
        const auto found = cases().find(argv[2]);
        if (found == cases().end()) {
            std::fprintf(stderr, "bench_json: no case %s\n", argv[2]);
            return 2;
        }
        const long count = argc > 3 ? std::max(0L, std::min(std::atol(argv[3]), 100'000'000L)) : 10000;
        double sink = 0;
        for (long i = 0; i < count; i++) {
            sink += found->second();
        }
        std::printf("%s x %ld: %g\n", argv[2], count, sink);
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--list") == 0) {
        register_all();
        for (const auto& entry : cases()) {
            std::printf("%s\n", entry.first.c_str());
        }
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    if (!check_same_results()) {
        return 1;
    }
    benchmark::AddCustomContext("flat40_bytes", std::to_string(texts()[2].json.size()));
    register_all();
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_summary();
    benchmark::Shutdown();
    return 0;
}
