// An action that runs on every way out of the scope that registered it, an exception
// included; actions run in the reverse order of registration.
#pragma once

#include <utility>

namespace corvel::tunnel {

template <class F>
class ExitAction {
public:
    explicit ExitAction(F action) : action_(std::move(action)) {}
    ExitAction(const ExitAction&) = delete;
    ExitAction& operator=(const ExitAction&) = delete;
    ~ExitAction() { action_(); }

private:
    F action_;
};

}  // namespace corvel::tunnel
