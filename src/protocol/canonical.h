#pragma once
// Hashes that identify a model on the wire, the canonical texts the manager
// signs for its pushes, and the check of a push signature.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "protocol/messages.h"

namespace morvalin::protocol {

// HashFile streams a file through SHA-256 and returns the lower-case hex digest.
// Errors: "open <path>: <reason>", "hash <path>: <reason>".
base::Result<std::string> HashFile(const std::string& path);

// ComputeLLMHash binds a model file to a role: hex SHA-256 of role + ":" + fileHash.
std::string ComputeLLMHash(std::string_view role, std::string_view fileHash);

// The canonical texts. Values go in as they are; lists are taken in ascending
// byte order of their role without reordering the message itself.
std::string CanonicalSyncResponse(std::string_view assignedRole, const std::vector<SyncModel>& models);
std::string CanonicalRoleModelUpdate(const RoleModelUpdate& msg);
std::string CanonicalStartEngines(const StartEngines& msg);
std::string CanonicalModelUpdate(const ModelUpdate& msg);
// CanonicalUpdate is typeName + ":" + version + ":" + sha256, for the
// "binary_update", "backend_update" and "engine_update" pushes.
std::string CanonicalUpdate(std::string_view typeName, std::string_view version, std::string_view sha256);

// VerifyPushSig decides whether a push may be acted on. Without a pinned
// manager key every push is accepted. Otherwise the signature must be the hex
// text (either case) of an Ed25519 signature of the canonical bytes under the
// pinned key; a rejection is logged as a warning with the key "type".
bool VerifyPushSig(std::string_view canonical, std::string_view signatureHex, std::string_view typeName,
                   const std::optional<std::string>& pinnedKey);

}  // namespace morvalin::protocol
