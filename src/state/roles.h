#pragma once
// The narrow views of the runtime state that the worker loop uses.
#include <cstdint>
#include <string>

namespace morvalin::state {

class ProcessingTracker {
public:
    virtual ~ProcessingTracker() = default;
    virtual void SetProcessing(bool b) = 0;
};

class UpdatingTracker {
public:
    virtual ~UpdatingTracker() = default;
    virtual void SetUpdating(bool b) = 0;
};

class UnitCounter {
public:
    virtual ~UnitCounter() = default;
    virtual void IncrementUnits() = 0;
    virtual void IncrementUnitsForRole(const std::string& role) = 0;
};

// TransferTracker hears what the worker is downloading (bytes so far); an
// empty what once nothing is.
class TransferTracker {
public:
    virtual ~TransferTracker() = default;
    virtual void SetTransfer(std::string what, int64_t bytes, bool installing) = 0;
};

class PauseChecker {
public:
    virtual ~PauseChecker() = default;
    virtual bool IsPaused() const = 0;
    virtual void SetPaused(bool b) = 0;
};

}  // namespace morvalin::state
