// The Java entries against an environment of our own: which of its functions they call, with
// what, and how a fault inside the start entry comes back. The real JVM is in tests/java.
#include <jni.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvel/jni/text.hpp"
#include "corvel/tunnel/state.hpp"

extern "C" {
jstring JNICALL Java_marlo_softphone_core_CorvelJni_start(JNIEnv*, jobject, jstring, jstring, jint,
                                                          jstring, jint, jint, jstring);
void JNICALL Java_marlo_softphone_core_CorvelJni_stop(JNIEnv*, jobject);
}

namespace corvel::jni {
namespace {

struct FakeString : _jstring {
    explicit FakeString(std::string t) : text(std::move(t)) {}
    std::string text;
};

// What the environment saw; the functions below record into the current one.
struct Record {
    std::vector<std::string> got;       // texts whose characters were asked for
    std::vector<std::string> released;  // texts whose characters were released
    std::vector<std::string> made;      // texts made into new strings
    bool charsUnavailable = false;      // GetStringUTFChars returns null
    bool makeFails = false;             // NewStringUTF returns null
    std::string faultOn;                // GetStringUTFChars of this text faults
    int faultKind = 0;                  // 0 exception, 1 number, 2 C text
    std::vector<std::unique_ptr<FakeString>> strings;
};
Record* current = nullptr;

const char* JNICALL getChars(JNIEnv*, jstring s, jboolean*) {
    auto* fs = static_cast<FakeString*>(s);
    current->got.push_back(fs->text);
    if (fs->text == current->faultOn) {
        if (current->faultKind == 1) throw 7;
        if (current->faultKind == 2) throw "plain text";
        throw std::runtime_error("boom");
    }
    if (current->charsUnavailable) return nullptr;
    return fs->text.c_str();
}

void JNICALL releaseChars(JNIEnv*, jstring s, const char* chars) {
    auto* fs = static_cast<FakeString*>(s);
    EXPECT_EQ(chars, fs->text.c_str());
    current->released.push_back(fs->text);
}

jstring JNICALL newString(JNIEnv*, const char* chars) {
    current->made.push_back(chars);
    if (current->makeFails) return nullptr;
    current->strings.push_back(std::make_unique<FakeString>(chars));
    return current->strings.back().get();
}

class JavaEntriesTest : public ::testing::Test {
protected:
    JavaEntriesTest() {
        table_.GetStringUTFChars = getChars;
        table_.ReleaseStringUTFChars = releaseChars;
        table_.NewStringUTF = newString;
        env_.functions = &table_;
        current = &rec_;
    }
    ~JavaEntriesTest() override {
        corvel::tunnel::stop();
        current = nullptr;
    }

    jstring str(std::string text) {
        rec_.strings.push_back(std::make_unique<FakeString>(std::move(text)));
        return rec_.strings.back().get();
    }
    std::string text(jstring s) { return static_cast<FakeString*>(s)->text; }

    jstring startWith(jstring config, jstring address, jstring allowed, jstring target) {
        return Java_marlo_softphone_core_CorvelJni_start(&env_, nullptr, config, address, 1420,
                                                         allowed, 0, 0, target);
    }

    JNINativeInterface_ table_{};
    JNIEnv env_{};
    Record rec_;
};

TEST_F(JavaEntriesTest, GoStrTakesBytesAsTheyComeAndReleasesAfterTheCopy) {
    EXPECT_EQ(goStr(&env_, nullptr), "");
    EXPECT_TRUE(rec_.got.empty());
    std::string modified = "a\xC0\x80" "b\xED\xA0\xBD\xED\xB8\x80";
    EXPECT_EQ(goStr(&env_, str(modified)), modified);
    EXPECT_EQ(rec_.got, std::vector<std::string>{modified});
    EXPECT_EQ(rec_.released, std::vector<std::string>{modified});
}

TEST_F(JavaEntriesTest, GoStrWithoutCharactersIsEmptyAndReleasesNothing) {
    rec_.charsUnavailable = true;
    EXPECT_EQ(goStr(&env_, str("x")), "");
    EXPECT_TRUE(rec_.released.empty());
}

TEST_F(JavaEntriesTest, JerrMakesAStringOnlyForAnError) {
    EXPECT_EQ(jerr(&env_, Status{}), nullptr);
    EXPECT_TRUE(rec_.made.empty());
    jstring s = jerr(&env_, Error{"some \xC3\xA9rror"});
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(text(s), "some \xC3\xA9rror");
    rec_.makeFails = true;
    EXPECT_EQ(jerr(&env_, Error{"x"}), nullptr);
}

TEST_F(JavaEntriesTest, StartConvertsInOrderAndReturnsTheErrorText) {
    jstring result = startWith(str("cfg"), str("not an address"), nullptr, str("1.2.3.4:5"));
    ASSERT_NE(result, nullptr);
    EXPECT_NE(text(result).find("not an address"), std::string::npos) << text(result);
    EXPECT_EQ(rec_.got, (std::vector<std::string>{"cfg", "not an address", "1.2.3.4:5"}));
    EXPECT_EQ(rec_.released, rec_.got);
}

TEST_F(JavaEntriesTest, NullStringsAreEmptyTextAndANullAddressFails) {
    jstring result = startWith(nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(result, nullptr);
    EXPECT_TRUE(rec_.got.empty());
    EXPECT_EQ(rec_.made.size(), 1u);
}

struct FaultCase {
    const char* name;
    int kind;
    const char* expected;
};

class JavaFaultTest : public JavaEntriesTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(JavaFaultTest, FaultInsideStartComesBackAsText) {
    rec_.faultOn = "target";
    rec_.faultKind = GetParam().kind;
    jstring result = startWith(str("cfg"), str("10.0.0.2"), str("a"), str("target"));
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(text(result), GetParam().expected);
    // Characters already taken are still released.
    EXPECT_EQ(rec_.released, (std::vector<std::string>{"cfg", "10.0.0.2", "a"}));
    // The library stays usable.
    rec_.faultOn.clear();
    jstring next = startWith(str("cfg"), str("bad"), nullptr, nullptr);
    ASSERT_NE(next, nullptr);
    EXPECT_NE(text(next).find("bad"), std::string::npos);
    Java_marlo_softphone_core_CorvelJni_stop(nullptr, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Faults, JavaFaultTest,
                         ::testing::Values(FaultCase{"Exception", 0, "corvel: boom"},
                                           FaultCase{"Number", 1, "corvel: 7"},
                                           FaultCase{"Text", 2, "corvel: plain text"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(JavaEntriesTest, StopNeedsNoEnvironment) {
    Java_marlo_softphone_core_CorvelJni_stop(nullptr, nullptr);
    Java_marlo_softphone_core_CorvelJni_stop(nullptr, nullptr);
    std::lock_guard lock(corvel::tunnel::stateLock);
    EXPECT_FALSE(corvel::tunnel::device);
}

}  // namespace
}  // namespace corvel::jni
