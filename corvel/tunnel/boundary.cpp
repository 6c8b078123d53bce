#include "corvel/tunnel/boundary.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace corvel::tunnel {
namespace {

[[noreturn]] void mallocFailed() {
    std::fputs("fatal error: runtime: C malloc failed\n", stderr);
    std::fflush(stderr);
    std::_Exit(2);
}

template <class T>
bool numberText(std::exception_ptr fault, std::string& out) {
    try {
        std::rethrow_exception(fault);
    } catch (T value) {
        out = std::to_string(value);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

std::string faultValue(std::exception_ptr fault) {
    try {
        std::rethrow_exception(fault);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& text) {
        return text;
    } catch (const char* text) {
        return text ? text : "";
    } catch (...) {
    }
    std::string out;
    if (numberText<int>(fault, out) || numberText<long>(fault, out) ||
        numberText<long long>(fault, out) || numberText<unsigned>(fault, out) ||
        numberText<unsigned long>(fault, out) || numberText<unsigned long long>(fault, out))
        return out;
    return "unknown fault";
}

char* mallocText(std::string_view text) {
    auto* block = static_cast<char*>(std::malloc(text.size() + 1));
    if (!block) mallocFailed();
    if (!text.empty()) std::memcpy(block, text.data(), text.size());
    block[text.size()] = '\0';
    return block;
}

}  // namespace corvel::tunnel
