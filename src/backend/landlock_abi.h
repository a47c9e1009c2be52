#pragma once
// The parts of the kernel's Landlock interface that older system headers
// lack: truncation (ABI 3), network port rules (ABI 4), device ioctls
// (ABI 5) and scopes (ABI 6). Values as the kernel documents them; where the
// system's header has a name, its definition is the one used.
#include <linux/landlock.h>
#include <sys/syscall.h>

#include <cstdint>

#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#endif
#ifndef SYS_landlock_add_rule
#define SYS_landlock_add_rule 445
#endif
#ifndef SYS_landlock_restrict_self
#define SYS_landlock_restrict_self 446
#endif

#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_TCP
// A header without network rules has neither their rule type nor its attribute.
#define LANDLOCK_ACCESS_NET_BIND_TCP (1ULL << 0)
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1)
#define LANDLOCK_RULE_NET_PORT 2
struct landlock_net_port_attr {
    __u64 allowed_access;
    __u64 port;
};
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#endif
#ifndef LANDLOCK_SCOPE_SIGNAL
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif

namespace morvalin::backend::landlock {

// The ruleset attribute as of ABI 6. The kernel takes the size it is given,
// so an older kernel is handed only the fields it knows.
struct RulesetAttr {
    uint64_t handledAccessFs = 0;
    uint64_t handledAccessNet = 0;  // ABI 4
    uint64_t scoped = 0;            // ABI 6
};
constexpr size_t kRulesetAttrSizeV1 = 8;
constexpr size_t kRulesetAttrSizeV4 = 16;
constexpr size_t kRulesetAttrSizeV6 = 24;

}  // namespace morvalin::backend::landlock
