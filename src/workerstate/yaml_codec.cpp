// The YAML form of the persisted worker state.
#include <yaml-cpp/yaml.h>

#include <string_view>
#include <type_traits>

#include "workerstate/workerstate.h"

namespace morvalin::workerstate {
namespace {

// Text is a string as the state file writes it: in double quotes, with
// escapes, when it holds a control character. Written plain, a lone carriage
// return is read back as a line break, so the text would change on the next
// load.
struct Text {
    // Only a reference is held, so a Text must not outlive its string. Here it is built as a
    // temporary inside the emitting expression.
    const std::string& v;
};

YAML::Emitter& operator<<(YAML::Emitter& out, Text t) {
    // The bytes are taken as unsigned on purpose. With a signed char, 0xC3 (the first byte of "é")
    // would be -61, fall below 0x20 and force quotes on ordinary text.
    for (const unsigned char c : t.v) {
        if (c < 0x20 || c == 0x7F) {
            // The quoting applies to the next scalar only, so one match is enough and later values
            // are unaffected.
            out << YAML::DoubleQuoted;
            break;
        }
    }
    return out << t.v;
}

// Writes one complete map as the value of a key the caller has just emitted. The first five keys
// appear even when zero or empty. The two batch sizes and the sidecars appear only when set, and
// readParams restores their defaults when they are missing.
void emitParams(YAML::Emitter& out, const LlamaParams& p) {
    out << YAML::BeginMap;
    out << YAML::Key << "context_size" << YAML::Value << static_cast<long long>(p.ContextSize);
    out << YAML::Key << "parallel_slots" << YAML::Value << static_cast<long long>(p.ParallelSlots);
    out << YAML::Key << "gpu_layers" << YAML::Value << static_cast<long long>(p.GPULayers);
    out << YAML::Key << "endpoint_type" << YAML::Value << Text{p.EndpointType};
    out << YAML::Key << "flash_attention" << YAML::Value << p.FlashAttention;
    if (p.UBatchSize != 0) out << YAML::Key << "ubatch_size" << YAML::Value << static_cast<long long>(p.UBatchSize);
    if (p.BatchSize != 0) out << YAML::Key << "batch_size" << YAML::Value << static_cast<long long>(p.BatchSize);
    if (!p.Sidecars.empty()) {
        out << YAML::Key << "sidecars" << YAML::Value << YAML::BeginSeq;
        for (const auto& s : p.Sidecars) {
            out << YAML::BeginMap;
            out << YAML::Key << "filename" << YAML::Value << Text{s.Filename};
            if (!s.DownloadURL.empty()) out << YAML::Key << "download_url" << YAML::Value << Text{s.DownloadURL};
            out << YAML::Key << "flag" << YAML::Value << Text{s.Flag};
            out << YAML::EndMap;
        }
        out << YAML::EndSeq;
    }
    out << YAML::EndMap;
}

void emitText(YAML::Emitter& out, const char* key, const std::string& v) {
    if (!v.empty()) out << YAML::Key << key << YAML::Value << Text{v};
}

// Zero is left out because the fields written this way default to 0, so a missing key reads back
// as the same value.
void emitInt(YAML::Emitter& out, const char* key, int64_t v) {
    if (v != 0) out << YAML::Key << key << YAML::Value << static_cast<long long>(v);
}

// validUTF8 is true for well-formed UTF-8: no stray or missing continuation
// bytes, no overlong forms, no surrogates, nothing past U+10FFFF.
bool validUTF8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        // The number of continuation bytes that must follow the lead byte.
        int more;
        unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
        // C0 and C1 are not accepted as lead bytes because they could only start overlong forms of
        // ASCII. F5 and above would lie past U+10FFFF. Both end in the final else, as does a stray
        // continuation byte.
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            // The second byte alone decides these cases. E0 80 80 fails because 80 is below A0, ED
            // A0 80 would be the surrogate U+D800, and F4 90 80 80 would be U+110000.
            if (c == 0xE0) lo = 0xA0;  // overlong
            if (c == 0xED) hi = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            if (c == 0xF0) lo = 0x90;  // overlong
            if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
        } else {
            return false;
        }
        // This must precede any look at p[1] or beyond. For the cut-off sequence E2 82, two bytes
        // remain and more is 2, so it fails here. The whole E2 82 AC has three left and goes on.
        if (end - p <= more) return false;
        if (p[1] < lo || p[1] > hi) return false;
        // Starts at the third byte, since the second has already passed the narrower range test.
        for (int i = 2; i <= more; ++i)
            if ((p[i] & 0xC0) != 0x80) return false;
        p += more + 1;
    }
    return true;
}

// Each field is read on its own: a value of the wrong type leaves only that
// field empty. So does text that is not UTF-8: YAML has no way to write such
// bytes back, so the next save would store another value than the one read.
template <typename T>
void readField(const YAML::Node& n, const char* key, T& dst) {
    try {
        const YAML::Node v = n[key];
        // A missing key and an explicit null both keep what dst already holds, which is the
        // default of a freshly built record.
        if (!v || v.IsNull()) return;
        // The conversion goes into a local first, so dst changes only after both the type and the
        // UTF-8 check have passed.
        T value = v.as<T>();
        if constexpr (std::is_same_v<T, std::string>) {
            if (!validUTF8(value)) return;
        }
        dst = std::move(value);
    } catch (const YAML::Exception&) {
    }
}

LlamaParams readParams(const YAML::Node& n) {
    LlamaParams p;
    // The test for a missing node has to come first: IsMap throws on the invalid node that looking
    // up an absent key in a const node gives.
    if (!n || !n.IsMap()) return p;
    readField(n, "context_size", p.ContextSize);
    readField(n, "parallel_slots", p.ParallelSlots);
    readField(n, "gpu_layers", p.GPULayers);
    readField(n, "endpoint_type", p.EndpointType);
    readField(n, "flash_attention", p.FlashAttention);
    readField(n, "ubatch_size", p.UBatchSize);
    readField(n, "batch_size", p.BatchSize);
    const YAML::Node sc = n["sidecars"];
    if (sc && sc.IsSequence()) {
        for (const auto& item : sc) {
            // An entry that is not a map is skipped without losing the others. A map with
            // unreadable fields is still kept, with those fields empty.
            if (!item.IsMap()) continue;
            Sidecar s;
            readField(item, "filename", s.Filename);
            readField(item, "download_url", s.DownloadURL);
            readField(item, "flag", s.Flag);
            p.Sidecars.push_back(std::move(s));
        }
    }
    return p;
}

}  // namespace

// Store::save signs exactly the text returned here and writes nothing when this fails, so an
// encoding error leaves the files on disk as they were.
base::Result<std::string> EncodeYAML(const Persisted& p) {
    try {
        YAML::Emitter out;
        out << YAML::BeginMap;
        emitText(out, "manager_url", p.ManagerURL);
        if (!p.Models.empty()) {
            out << YAML::Key << "models" << YAML::Value << YAML::BeginMap;
            // The std::map iterates in role order, so the order in which models were set does not
            // affect the text.
            for (const auto& [role, m] : p.Models) {
                out << YAML::Key << Text{role} << YAML::Value << YAML::BeginMap;
                out << YAML::Key << "path" << YAML::Value << Text{m.Path};
                out << YAML::Key << "file_hash" << YAML::Value << Text{m.FileHash};
                if (!m.Params.IsZero()) {
                    out << YAML::Key << "llama_params" << YAML::Value;
                    emitParams(out, m.Params);
                }
                out << YAML::EndMap;
            }
            out << YAML::EndMap;
        }
        // Store::Load clears these four fields only when it moves them into Models. A file with a
        // role but no model_path is not migrated, so its values are carried through later saves
        // here.
        emitText(out, "role", p.Role);
        emitText(out, "model_path", p.ModelPath);
        emitText(out, "model_file_hash", p.ModelFileHash);
        if (!p.LegacyParams.IsZero()) {
            out << YAML::Key << "llama_params" << YAML::Value;
            emitParams(out, p.LegacyParams);
        }
        emitText(out, "backend_version", p.BackendVersion);
        emitText(out, "log_level", p.LogLevel);
        emitText(out, "manager_public_key", p.ManagerPublicKey);
        emitInt(out, "fleet_gpu_baseline", p.FleetGPUBaseline);
        emitInt(out, "user_gpu_baseline", p.UserGPUBaseline);
        if (p.PreventSleep) out << YAML::Key << "prevent_sleep" << YAML::Value << true;
        if (!p.DesiredEngines.empty()) {
            out << YAML::Key << "desired_engines" << YAML::Value << YAML::BeginSeq;
            for (const auto& e : p.DesiredEngines) {
                out << YAML::BeginMap;
                // Role and filename are written even when empty; the remaining keys of an engine
                // only when they hold something.
                out << YAML::Key << "role" << YAML::Value << Text{e.Role};
                out << YAML::Key << "filename" << YAML::Value << Text{e.Filename};
                emitText(out, "file_hash", e.FileHash);
                emitInt(out, "min_vram_mb", e.MinVRAMMB);
                emitInt(out, "kv_cache_reserve_mb", e.KVCacheReserveMB);
                if (!e.Params.IsZero()) {
                    out << YAML::Key << "params" << YAML::Value;
                    emitParams(out, e.Params);
                }
                out << YAML::EndMap;
            }
            out << YAML::EndSeq;
        }
        // A record without a time gets the default TimePoint, so the key is present in each
        // encoded document. Store::save sets the current time beforehand.
        const base::TimePoint at = p.UpdatedAt.value_or(base::TimePoint{});
        out << YAML::Key << "updated_at" << YAML::Value << base::FormatRFC3339Nano(at);
        out << YAML::EndMap;
        // The emitter records an error instead of throwing and ignores further output, so one
        // check at the end covers all the writes above.
        if (!out.good()) return base::Fail("encode worker state: " + std::string(out.GetLastError()));
        // The closing newline belongs to the signed text. Changing it on disk would break the
        // signature.
        return std::string(out.c_str()) + "\n";
    } catch (const YAML::Exception& e) {
        return base::Fail(std::string("encode worker state: ") + e.what());
    }
}

Persisted DecodeYAML(const std::string& text) {
    Persisted p;
    YAML::Node root;
    try {
        root = YAML::Load(text);
    } catch (const YAML::Exception&) {
        // A syntax error gives an empty record rather than a failure, so Store::Load carries on
        // with default values.
        return p;
    }
    // Empty text also ends here, because it loads as a null node.
    if (!root.IsMap()) return p;
    readField(root, "manager_url", p.ManagerURL);
    const YAML::Node models = root["models"];
    if (models && models.IsMap()) {
        for (const auto& kv : models) {
            std::string role;
            // A key that is itself a list or map cannot become a string. Only that entry is
            // dropped.
            try {
                role = kv.first.as<std::string>();
            } catch (const YAML::Exception&) {
                continue;
            }
            // The role is written back as a key, so it has to meet the same UTF-8 rule that
            // readField applies to values.
            if (!validUTF8(role)) continue;
            RoleModel m;
            // A role whose value is not a map still gets an entry, with an empty path, hash and
            // parameters. Should a role occur twice, the later entry replaces the earlier.
            if (kv.second.IsMap()) {
                readField(kv.second, "path", m.Path);
                readField(kv.second, "file_hash", m.FileHash);
                m.Params = readParams(kv.second["llama_params"]);
            }
            p.Models[role] = std::move(m);
        }
    }
    readField(root, "role", p.Role);
    readField(root, "model_path", p.ModelPath);
    readField(root, "model_file_hash", p.ModelFileHash);
    // This top-level table belongs to the single-role form and is separate from the llama_params
    // inside each model.
    p.LegacyParams = readParams(root["llama_params"]);
    readField(root, "backend_version", p.BackendVersion);
    readField(root, "log_level", p.LogLevel);
    readField(root, "manager_public_key", p.ManagerPublicKey);
    readField(root, "fleet_gpu_baseline", p.FleetGPUBaseline);
    readField(root, "user_gpu_baseline", p.UserGPUBaseline);
    readField(root, "prevent_sleep", p.PreventSleep);
    const YAML::Node engines = root["desired_engines"];
    if (engines && engines.IsSequence()) {
        for (const auto& item : engines) {
            if (!item.IsMap()) continue;
            DesiredEngine e;
            readField(item, "role", e.Role);
            readField(item, "filename", e.Filename);
            readField(item, "file_hash", e.FileHash);
            readField(item, "min_vram_mb", e.MinVRAMMB);
            readField(item, "kv_cache_reserve_mb", e.KVCacheReserveMB);
            // The key here is "params", not "llama_params" as under models, and must match what
            // EncodeYAML writes.
            e.Params = readParams(item["params"]);
            p.DesiredEngines.push_back(std::move(e));
        }
    }
    // The time is read as text and parsed separately. If it is missing or does not parse,
    // UpdatedAt stays without a value and the rest of the record is kept.
    std::string at;
    readField(root, "updated_at", at);
    if (!at.empty()) {
        if (auto t = base::ParseRFC3339(at)) p.UpdatedAt = *t;
    }
    return p;
}

}  // namespace morvalin::workerstate
