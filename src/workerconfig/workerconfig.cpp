/*
 * Keeps one preferences record in memory, mirrors it to a JSON file and exchanges it with the
 * manager over HTTP. The constructor reads the file once. After that Update replaces the record,
 * saves it and pushes it, while Get and SyncWithManager work from a copy. One shared mutex guards
 * the record and is never held during a request. Fetching the roles reads neither the record nor
 * the lock.
 */
#include "workerconfig/workerconfig.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "consent/managerhttp.h"
#include "httpc/httpc.h"
#include "log/logger.h"

namespace morvalin::workerconfig {

namespace {

nlohmann::ordered_json toJSON(const Config& c) {
    nlohmann::ordered_json j{{"preferred_role", c.PreferredRole}, {"nickname", c.Nickname}};
    // A zero budget is left out. On load the missing key keeps the default 0, so the value
    // survives the round trip.
    if (c.VRAMBudgetMB != 0) j["vram_budget_mb"] = c.VRAMBudgetMB;
    return j;
}

// field reads key into out when present and not null; a value of another
// type throws, which the callers turn into their own failure.
template <typename T>
void field(const nlohmann::json& j, const char* key, T& out) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<T>();
}

// wholeNumber tells whether key is absent, null or an integer that fits 64
// bits. Any other number (1.5, 1e300) counts as a value of the wrong type:
// converting it would be undefined.
bool wholeNumber(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    // This test must come first because is_number_integer is also true for unsigned values.
    // 9223372036854775808, one above INT64_MAX, parses as unsigned and is refused here.
    if (it->is_number_unsigned()) return it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX);
    return it->is_number_integer();
}

}  // namespace

Manager::Manager(std::string dataDir, std::string managerURL, std::string workerKey, std::string fingerprint,
                 Options opts)
    : filePath_(base::Join(dataDir, "config.json")),
      managerURL_(std::move(managerURL)),
      workerKey_(std::move(workerKey)),
      fingerprint_(std::move(fingerprint)),
      opts_(opts) {
    load();
}

void Manager::load() {
    auto data = base::ReadFile(filePath_);
    if (!data) return;
    try {
        auto j = nlohmann::json::parse(*data);
        if (!j.is_object() || !wholeNumber(j, "vram_budget_mb")) return;
        // Reading into a local keeps the load all or nothing: if nickname holds a number, field
        // throws and the preferred_role already read is dropped with it.
        Config c;
        field(j, "preferred_role", c.PreferredRole);
        field(j, "nickname", c.Nickname);
        field(j, "vram_budget_mb", c.VRAMBudgetMB);
        config_ = c;
    } catch (const nlohmann::json::exception&) {
        // An unreadable file leaves the preferences empty.
    }
}

// The caller must hold mu_, since config_ is read here without locking.
void Manager::saveLocked() const {
    // Saving is best effort: the record in memory stays authoritative.
    (void)base::MkdirAll(base::Dir(filePath_), 0700);
    (void)base::WriteFileAtomic(filePath_, toJSON(config_).dump(2), 0600);
}

Config Manager::Get() const {
    std::shared_lock lk(mu_);
    return config_;
}

base::Status Manager::Update(const std::string& preferredRole, const std::string& nickname, int64_t vramBudgetMB) {
    {
        // The lock spans both the change and the write, so concurrent updates reach the file in
        // the order they reach memory. It must be released before the sync, which locks mu_ again
        // through Get.
        std::unique_lock lk(mu_);
        config_ = Config{preferredRole, nickname, vramBudgetMB};
        saveLocked();
    }
    // A failed sync is returned, but the new values stay in effect.
    return SyncWithManager();
}

base::Status Manager::SyncWithManager() {
    Config c = Get();
    // The memory budget is not part of what the manager is sent.
    nlohmann::ordered_json body{
        {"fingerprint", fingerprint_}, {"nickname", c.Nickname}, {"preferred_role", c.PreferredRole}};
    auto st = consent::PostToManager(managerURL_ + "/v1/worker-config", workerKey_,
                                     body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                                     opts_.requestTimeout, {"failed to sync config with manager", "sync config"});
    if (!st) return st;
    log::Debug().Msg("worker config synced with manager");
    return base::Ok();
}

base::Result<std::optional<std::vector<RoleInfo>>> Manager::FetchEligibleRoles() {
    std::string url = managerURL_ + "/v1/roles?fingerprint=" + fingerprint_;
    // The URL is checked before the request carrying the worker key is built, so a refused URL is
    // never contacted.
    if (auto ok = consent::CheckRequestURL(url); !ok) return base::Fail(ok.error());
    httpc::Request req;
    req.url = url;
    req.headers = {{"Authorization", "Bearer " + workerKey_}};
    req.timeout = opts_.requestTimeout;
    auto resp = httpc::Do(req);
    if (!resp) return base::FailWrap("fetch roles", resp.error());
    if (resp->status != 200) return base::Fail(consent::StatusError(*resp));

    std::vector<RoleInfo> roles;
    try {
        auto j = nlohmann::json::parse(resp->body);
        if (j.is_null()) return std::nullopt;
        // Iterating a JSON object would walk its values, so an object of objects could pass for a
        // list without this check.
        if (!j.is_array()) return base::Fail("decode roles: expected a JSON list, got " + std::string(j.type_name()));
        for (const auto& item : j) {
            if (!item.is_object()) return base::Fail("decode roles: expected an object in the list");
            // Missing or null keys keep the defaults, so a role without "eligible" counts as not
            // eligible. A wrongly typed value that makes field throw fails the whole list.
            RoleInfo r;
            field(item, "role", r.Role);
            field(item, "model", r.Model);
            field(item, "quantisation", r.Quantisation);
            field(item, "min_vram_mb", r.MinVRAMMB);
            field(item, "description", r.Description);
            field(item, "eligible", r.Eligible);
            roles.push_back(std::move(r));
        }
    } catch (const nlohmann::json::exception& e) {
        return base::FailWrap("decode roles", base::Error(e.what()));
    }
    return roles;
}

}  // namespace morvalin::workerconfig
