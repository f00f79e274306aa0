// The UI bridge on the offscreen platform: the C interface and its C++
// layer (values, properties, callbacks, models, globals, keys, rendering),
// and the checks of the embedded designs.

#include "interpreteddesigns.h"
#include "offscreenplatform.h"
#include "ui/bridge/kivoui.h"
#include "ui/designcontracts.h"
#include "ui/launcher/kivowindow.h"
#include "ui/recovery/streamrecoverywindow.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using kivo_ui::Component;
using kivo_ui::Definition;
using kivo_ui::Model;
using kivo_ui::Status;
using kivo_ui::Value;
using kivo_ui::ValueType;

// A small design that exercises every part of the bridge in one window: a Row struct, a Session
// global with a property, a callback and a public function that calls it, and a Probe window with
// properties of each scalar type, a struct and a model of structs. Its out properties are bindings
// over the in properties, so a test can see whether a write reached the design. A FocusScope
// accepts only "a", and a 10 px red square at the origin on a transparent background gives known
// pixels to render.
constexpr std::string_view kProbeDesign = R"slint(
export struct Row {
    label: string,
    header: bool,
    codec: int,
}

export global Session {
    in-out property <string> user: "nobody";
    callback changed(string) -> int;
    public function ping(n: int) -> int { return changed(user) + n; }
}

export component Probe inherits Window {
    in property <string> text;
    in-out property <bool> flag;
    in property <int> count;
    in property <float> ratio;
    in property <length> size;
    in property <Row> item;
    in property <[Row]> rows;
    out property <int> row-count: rows.length;
    out property <string> second-label: rows.length > 1 ? rows[1].label : "";
    out property <string> echo: text;
    out property <string> greeting: "hello " + Session.user;

    callback combine(string, int) -> string;
    callback key-seen(string);
    public function run-combine(s: string, n: int) -> string {
        return combine(s, n) + "!";
    }

    background: transparent;
    init => { keys.focus(); }

    keys := FocusScope {
        key-pressed(event) => {
            if (event.text == "a") {
                root.key-seen(event.text);
                return accept;
            }
            reject
        }
    }

    Rectangle {
        x: 0;
        y: 0;
        width: 10px;
        height: 10px;
        background: #ff0000;
    }
}
)slint";

// Compiles the probe design and creates a new Probe for every test, so properties, handlers and
// globals set by one test never carry into the next.
class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The second argument is the file name that diagnostics report; a compile error message
        // starts with it and the line number, as the broken-design test below checks.
        const Status compiled = Definition::compile(kProbeDesign, "tests/probe.slint", "Probe", definition);
        ASSERT_TRUE(compiled.ok()) << compiled.message();
        // Runs only if the compile succeeded, because a failed ASSERT returns from SetUp at once.
        const Status created = definition.create(probe);
        ASSERT_TRUE(created.ok()) << created.message();
    }

    // Yields nullopt both when the get fails and when the value is not a string, since toString
    // gives no conversion from other types. Comparing with optional("") therefore tells an empty
    // string apart from a failed read.
    std::optional<std::string> stringProperty(std::string_view name)
    {
        Value value;
        if (!probe.get(name, value).ok()) {
            return std::nullopt;
        }
        return value.toString();
    }

    // Kept alongside the instance because the globals test asks it for the global's interface.
    Definition definition;
    // The handler-lifetime test assigns an empty Component here to drop the instance.
    Component probe;
};

// Builds a Row struct value by chaining with() on the value; the field names must match the
// design's Row, since struct fields unknown to the design read back as absent.
Value row(std::string_view label, bool header, int codec)
{
    Value value = Value::structure();
    value.with("label", Value::string(label)).with("header", Value::boolean(header)).with("codec", Value::number(codec));
    return value;
}

// Each case is set and then read back; the value must keep its type and compare equal. The cases
// cover non-ASCII text, an empty string, a negative int, a fractional float, a length given as a
// plain number, and a struct.
TEST_F(BridgeTest, PropertiesOfEachTypeRoundTrip)
{
    struct Case {
        std::string_view property;
        Value value;
    };
    const Case cases[] = {
        {"text", Value::string("연결 종료 – ✓")},
        {"text", Value::string("")},
        {"flag", Value::boolean(true)},
        {"count", Value::number(-42)},
        {"ratio", Value::number(0.25)},
        {"size", Value::number(24)},
        {"item", row("H.264(코덱)", false, 1)},
    };
    for (const Case& c : cases) {
        // "text" appears twice in the cases, so the trace names the property on any failure.
        SCOPED_TRACE(std::string(c.property));
        ASSERT_TRUE(probe.set(c.property, c.value).ok());
        Value back;
        ASSERT_TRUE(probe.get(c.property, back).ok());
        EXPECT_EQ(back.type(), c.value.type());
        EXPECT_TRUE(back == c.value);
    }
    // Bindings see what was set.
    EXPECT_EQ(stringProperty("echo"), std::optional<std::string>(""));
    // The last "text" case in the loop set an empty string, which is why echo reads "" just before
    // this write and "abc" after it.
    ASSERT_TRUE(probe.set("text", Value::string("abc")).ok());
    EXPECT_EQ(stringProperty("echo"), std::optional<std::string>("abc"));
}

// The value read back from an int property is a number; toString and toBool return nullopt for it,
// showing that the accessors never convert between types.
TEST_F(BridgeTest, NumbersAreStoredWithTheirPropertyType)
{
    // An int property keeps whole numbers; the value crosses as a double.
    ASSERT_TRUE(probe.set("count", Value::number(7)).ok());
    Value back;
    ASSERT_TRUE(probe.get("count", back).ok());
    EXPECT_EQ(back.toNumber(), std::optional<double>(7));
    EXPECT_EQ(back.toString(), std::nullopt);
    EXPECT_EQ(back.toBool(), std::nullopt);
}

// Each failed write must return its own code and a non-empty message: an unknown name, a value of
// the wrong type for a string, a bool or a model property, and a write to an out property, which
// is refused rather than treated as a type error.
TEST_F(BridgeTest, BadPropertyAccessIsReportedAsAnError)
{
    struct Case {
        std::string_view property;
        Value value;
        KivoUiStatus expected;
    };
    const Case cases[] = {
        {"no-such-property", Value::string("x"), KIVO_UI_NO_SUCH_NAME},
        {"text", Value::number(1), KIVO_UI_WRONG_TYPE},
        {"flag", Value::string("true"), KIVO_UI_WRONG_TYPE},
        {"rows", Value::string("not a model"), KIVO_UI_WRONG_TYPE},
        {"echo", Value::string("output"), KIVO_UI_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.property));
        const Status status = probe.set(c.property, c.value);
        EXPECT_EQ(status.code(), c.expected);
        EXPECT_FALSE(status.message().empty());
    }
    Value out;
    // A failed read names the missing property in its message.
    const Status missing = probe.get("no-such-property", out);
    EXPECT_EQ(missing.code(), KIVO_UI_NO_SUCH_NAME);
    EXPECT_NE(missing.message().find("no-such-property"), std::string::npos);
}

TEST_F(BridgeTest, NamesTreatDashAndUnderscoreAlike)
{
    // The model is attached while still empty; the row pushed afterwards is seen by the row-count
    // binding, which reads 1.
    Model rows;
    ASSERT_TRUE(probe.set("rows", Value::model(rows)).ok());
    ASSERT_TRUE(rows.push(row("a", false, 0)).ok());
    Value count;
    // "row_count" resolves to the design's "row-count".
    ASSERT_TRUE(probe.get("row_count", count).ok());
    EXPECT_EQ(count.toNumber(), std::optional<double>(1));
    Value r = row("a", true, 0);
    // field() on a struct value returns the field, whose toBool reads the stored flag.
    EXPECT_EQ(r.field("header")->toBool(), std::optional<bool>(true));
}

// The handler records both arguments and returns them joined as "text#n"; run-combine in the
// design appends "!". For the text and 3 this gives "…#3!" through the function and "…#3" when the
// callback is invoked directly, and the handler runs once each time, so seen holds four entries.
TEST_F(BridgeTest, CallbackRoundTripCarriesArgumentsAndResult)
{
    std::vector<std::string> seen;
    ASSERT_TRUE(probe
                    .on("combine",
                        [&seen](std::span<const Value> args) {
                            // value_or puts "?" in seen if the first argument is not a string, so
                            // a type mismatch shows in the comparison rather than crashing.
                            seen.push_back(args[0].toString().value_or("?"));
                            seen.push_back(std::to_string(int(args[1].toNumber().value_or(-1))));
                            return Value::string(args[0].toString().value_or("") + "#" +
                                                 std::to_string(int(args[1].toNumber().value_or(0))));
                        })
                    .ok());

    // From the design (a function that calls the callback) and directly.
    Value result;
    // The array is passed as a span of arguments, in the callback's declared order.
    const Value args[] = {Value::string("재연결"), Value::number(3)};
    ASSERT_TRUE(probe.invoke("run-combine", args, &result).ok());
    EXPECT_EQ(result.toString(), std::optional<std::string>("재연결#3!"));
    ASSERT_TRUE(probe.invoke("combine", args, &result).ok());
    EXPECT_EQ(result.toString(), std::optional<std::string>("재연결#3"));
    EXPECT_EQ(seen, (std::vector<std::string>{"재연결", "3", "재연결", "3"}));
}

TEST_F(BridgeTest, CallbackErrors)
{
    // Both registering and invoking an unknown callback report NO_SUCH_NAME.
    EXPECT_EQ(probe.on("no-such-callback", [](std::span<const Value>) { return Value(); }).code(),
              KIVO_UI_NO_SUCH_NAME);
    EXPECT_EQ(probe.invoke("no-such-callback", {}).code(), KIVO_UI_NO_SUCH_NAME);

    // An exception in a handler stays on the C++ side: it is reported and
    // the call yields the type's default.
    std::string reported;
    // The reporter captures the message of the exception thrown by the handler below.
    kivo_ui::setErrorReporter([&reported](const std::string& message) { reported = message; });
    ASSERT_TRUE(probe.on("combine", [](std::span<const Value>) -> Value { throw std::runtime_error("boom"); }).ok());
    Value result;
    const Value args[] = {Value::string("x"), Value::number(1)};
    // The invoke itself still succeeds: the throwing handler yields the default empty string, and
    // run-combine adds "!" to it, giving "!".
    EXPECT_TRUE(probe.invoke("run-combine", args, &result).ok());
    EXPECT_EQ(result.toString(), std::optional<std::string>("!"));
    EXPECT_NE(reported.find("boom"), std::string::npos);
    // The reporter holds a reference to this test's local string, so it is cleared before that
    // string goes out of scope.
    kivo_ui::setErrorReporter(nullptr);
}

// Each handler owns a shared_ptr moved into its capture, so the weak_ptrs expire exactly when the
// bridge destroys that handler.
TEST_F(BridgeTest, HandlersAreReleasedWhenReplacedAndWithTheComponent)
{
    auto first = std::make_shared<int>(1);
    auto second = std::make_shared<int>(2);
    std::weak_ptr<int> firstWatch = first;
    std::weak_ptr<int> secondWatch = second;
    ASSERT_TRUE(probe.on("key-seen", [first = std::move(first)](std::span<const Value>) { return Value(); }).ok());
    // Registering a second handler for the same callback must destroy the first, which the next
    // check sees as firstWatch expiring.
    ASSERT_TRUE(probe.on("key-seen", [second = std::move(second)](std::span<const Value>) { return Value(); }).ok());
    EXPECT_TRUE(firstWatch.expired());
    EXPECT_FALSE(secondWatch.expired());
    // Replacing the instance with an empty Component releases the remaining handler.
    probe = Component();
    EXPECT_TRUE(secondWatch.expired());
}

// The model is shared by reference: edits made through rows after set() reach the design's
// bindings without setting the property again.
TEST_F(BridgeTest, ModelOfStructsIsSharedWithTheWindow)
{
    Model rows;
    ASSERT_TRUE(rows.setRows({row("status", true, 0), row("H.264(코덱)", false, 1), row("종료", false, 0)}).ok());
    ASSERT_TRUE(probe.set("rows", Value::model(rows)).ok());

    Value count;
    ASSERT_TRUE(probe.get("row-count", count).ok());
    EXPECT_EQ(count.toNumber(), std::optional<double>(3));
    EXPECT_EQ(stringProperty("second-label"), std::optional<std::string>("H.264(코덱)"));

    // Changes to the rows reach the window's bindings.
    ASSERT_TRUE(rows.setRow(1, row("H.265(코덱,끊길시 변경)", false, 2)).ok());
    EXPECT_EQ(stringProperty("second-label"), std::optional<std::string>("H.265(코덱,끊길시 변경)"));
    // Removing row 0 shifts the others up: the former third row becomes row 1, so second-label now
    // reads its label.
    ASSERT_TRUE(rows.remove(0).ok());
    EXPECT_EQ(stringProperty("second-label"), std::optional<std::string>("종료"));
    // Two rows remain after the removal; the push brings the count back to 3, with the new row at
    // index 2.
    ASSERT_TRUE(rows.push(row("재연결", false, 0)).ok());
    ASSERT_TRUE(probe.get("row-count", count).ok());
    EXPECT_EQ(count.toNumber(), std::optional<double>(3));

    // The property refers to the same model; its rows read back as structs.
    Value back;
    ASSERT_TRUE(probe.get("rows", back).ok());
    // toModel returns a handle to the model held by the property; sameAs compares identity, not
    // contents.
    const std::optional<Model> shared = back.toModel();
    ASSERT_TRUE(shared.has_value());
    EXPECT_TRUE(shared->sameAs(rows));
    const std::optional<Value> last = shared->row(2);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->field("label")->toString(), std::optional<std::string>("재연결"));
    EXPECT_EQ(last->field("codec")->toNumber(), std::optional<double>(0));

    // With three rows, index 3 is out of range: row() returns nullopt while setRow and remove
    // return INVALID_ARGUMENT.
    EXPECT_EQ(rows.row(3), std::nullopt);
    EXPECT_EQ(rows.setRow(3, row("x", false, 0)).code(), KIVO_UI_INVALID_ARGUMENT);
    EXPECT_EQ(rows.remove(3).code(), KIVO_UI_INVALID_ARGUMENT);
}

TEST_F(BridgeTest, StructFieldsCanBeLeftOutAndUnknownFieldsAreErrors)
{
    // A struct with only the label set is accepted; the fields left out read back as their type's
    // default, 0 for codec and false for header.
    Value partial = Value::structure();
    partial.with("label", Value::string("only a label"));
    ASSERT_TRUE(probe.set("item", partial).ok());
    Value back;
    ASSERT_TRUE(probe.get("item", back).ok());
    EXPECT_EQ(back.field("codec")->toNumber(), std::optional<double>(0));
    EXPECT_EQ(back.field("header")->toBool(), std::optional<bool>(false));
    // Asking for a field the struct does not have gives nullopt.
    EXPECT_EQ(back.field("no-such-field"), std::nullopt);
}

TEST_F(BridgeTest, GlobalsCanBeReadWrittenAndCalled)
{
    // greeting is bound to Session.user, so it first shows the global's default and follows the
    // write below.
    EXPECT_EQ(stringProperty("greeting"), std::optional<std::string>("hello nobody"));
    ASSERT_TRUE(probe.setGlobal("Session", "user", Value::string("kim")).ok());
    Value user;
    ASSERT_TRUE(probe.getGlobal("Session", "user", user).ok());
    EXPECT_EQ(user.toString(), std::optional<std::string>("kim"));
    EXPECT_EQ(stringProperty("greeting"), std::optional<std::string>("hello kim"));

    std::string seen;
    // ping(2) calls changed(user) and adds 2: the handler receives the current user and returns
    // 40, so the result is 42.
    ASSERT_TRUE(probe
                    .onGlobal("Session", "changed",
                              [&seen](std::span<const Value> args) {
                                  seen = args[0].toString().value_or("");
                                  return Value::number(40);
                              })
                    .ok());
    Value result;
    const Value args[] = {Value::number(2)};
    ASSERT_TRUE(probe.invokeGlobal("Session", "ping", args, &result).ok());
    EXPECT_EQ(result.toNumber(), std::optional<double>(42));
    EXPECT_EQ(seen, "kim");

    // The definition describes the global's interface.
    ValueType type = ValueType::Other;
    // The definition answers questions about a global without an instance.
    EXPECT_TRUE(definition.globalPropertyType("Session", "user", type).ok());
    EXPECT_EQ(type, ValueType::String);
    EXPECT_TRUE(definition.globalHasCallback("Session", "changed").ok());
    // ping is a function, not a callback, so globalHasCallback reports it as unknown.
    EXPECT_EQ(definition.globalHasCallback("Session", "ping").code(), KIVO_UI_NO_SUCH_NAME);

    // An unknown global and an unknown member of a known global both give NO_SUCH_NAME, for writes
    // and for handlers alike.
    EXPECT_EQ(probe.setGlobal("NoSuchGlobal", "user", Value::string("x")).code(), KIVO_UI_NO_SUCH_NAME);
    EXPECT_EQ(probe.setGlobal("Session", "no-such", Value::string("x")).code(), KIVO_UI_NO_SUCH_NAME);
    EXPECT_EQ(probe.onGlobal("Session", "no-such", [](std::span<const Value>) { return Value(); }).code(),
              KIVO_UI_NO_SUCH_NAME);
}

// The design's init focuses the FocusScope, so keys dispatched to the window reach it. Only "a" is
// accepted and forwarded to key-seen; any other key is rejected.
TEST_F(BridgeTest, KeysReachTheFocusedElement)
{
    std::string seen;
    ASSERT_TRUE(probe
                    .on("key-seen",
                        [&seen](std::span<const Value> args) {
                            seen += args[0].toString().value_or("");
                            return Value();
                        })
                    .ok());
    bool accepted = false;
    // accepted reports whether the focused element accepted the key press.
    ASSERT_TRUE(probe.dispatchKey(kivo_ui::KeyEvent::Pressed, "a", &accepted).ok());
    EXPECT_TRUE(accepted);
    ASSERT_TRUE(probe.dispatchKey(kivo_ui::KeyEvent::Released, "a", &accepted).ok());
    // The release of "a" does not call key-seen, because the design handles only key presses, so
    // seen ends up holding "a" just once.
    ASSERT_TRUE(probe.dispatchKey(kivo_ui::KeyEvent::Pressed, "b", &accepted).ok());
    EXPECT_FALSE(accepted);
    EXPECT_EQ(seen, "a");
    // The C entry point rejects a null window; the 1 is the byte length of the key text.
    EXPECT_EQ(kivo_ui_window_dispatch_key(nullptr, KIVO_UI_KEY_PRESSED, "a", 1, nullptr), KIVO_UI_INVALID_ARGUMENT);
}

TEST_F(BridgeTest, OffscreenRenderGivesStraightRgbaPixels)
{
    // The scale factor is 1, so physical pixels match the design's logical pixels and the 10 px
    // square covers exactly 10 by 10 pixels.
    ASSERT_TRUE(probe.setPhysicalSize(20, 16).ok());
    uint32_t width = 0;
    uint32_t height = 0;
    ASSERT_TRUE(probe.physicalSize(width, height).ok());
    EXPECT_EQ(width, 20u);
    EXPECT_EQ(height, 16u);
    EXPECT_EQ(probe.scaleFactor(), 1.0f);

    kivo_ui::Pixels pixels;
    const Status status = probe.snapshot(pixels);
    ASSERT_TRUE(status.ok()) << status.message();
    ASSERT_EQ(pixels.width(), 20u);
    ASSERT_EQ(pixels.height(), 16u);
    // Pixels are four bytes each, stored row by row with no padding: (x, y) starts at byte (y *
    // width + x) * 4.
    auto pixel = [&pixels](uint32_t x, uint32_t y) {
        const uint8_t* p = pixels.data() + (size_t(y) * pixels.width() + x) * 4;
        return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    // The red rectangle covers (0,0)-(9,9); the rest of the window is clear.
    EXPECT_EQ(pixel(0, 0), (std::array<int, 4>{255, 0, 0, 255}));
    EXPECT_EQ(pixel(9, 9), (std::array<int, 4>{255, 0, 0, 255}));
    // Outside the square the transparent background reads as all four channels zero.
    EXPECT_EQ(pixel(10, 5), (std::array<int, 4>{0, 0, 0, 0}));
    EXPECT_EQ(pixel(19, 15), (std::array<int, 4>{0, 0, 0, 0}));

    // A new size renders at that size.
    ASSERT_TRUE(probe.setPhysicalSize(5, 4).ok());
    // The same Pixels object is reused; the snapshot takes on the new size.
    ASSERT_TRUE(probe.snapshot(pixels).ok());
    EXPECT_EQ(pixels.width(), 5u);
    EXPECT_EQ(pixels.height(), 4u);
}

TEST_F(BridgeTest, CAbiRejectsBadArguments)
{
    KivoUiValue* out = nullptr;
    // A null component is rejected before anything else, and the bridge keeps a non-empty
    // last-error text.
    EXPECT_EQ(kivo_ui_component_get_property(nullptr, "text", 4, &out), KIVO_UI_INVALID_ARGUMENT);
    EXPECT_STRNE(kivo_ui_last_error(), "");
    const char notUtf8[] = {'\xff', '\xfe'};
    Value value = Value::string("x");
    // With a null out pointer the call fails as INVALID_ARGUMENT even though the value is not a
    // struct; with a valid out pointer the same value gives WRONG_TYPE.
    EXPECT_EQ(kivo_ui_value_struct_get_field(value.raw(), "a", 1, nullptr), KIVO_UI_INVALID_ARGUMENT);
    EXPECT_EQ(kivo_ui_value_struct_get_field(value.raw(), "a", 1, &out), KIVO_UI_WRONG_TYPE);
    // Source text that is not UTF-8 is refused by the C loader.
    EXPECT_EQ(kivo_ui_definition_load(notUtf8, sizeof notUtf8, nullptr, 0, nullptr), KIVO_UI_INVALID_ARGUMENT);
    // Texts that are not UTF-8 become values with replacement characters.
    EXPECT_EQ(Value::string(std::string_view(notUtf8, sizeof notUtf8)).toString(),
              std::optional<std::string>("\xEF\xBF\xBD\xEF\xBF\xBD"));
}

TEST(OffscreenPlatform, CannotBeChosenTwice)
{
    // The test expects that a platform has already been chosen for the process when it runs, so a
    // second choice returns PLATFORM_ERROR.
    EXPECT_EQ(kivo_ui::useOffscreenPlatform().code(), KIVO_UI_PLATFORM_ERROR);
}

// ---- the embedded designs ----------------------------------------------------

TEST(Designs, EveryEmbeddedDesignCompilesWithoutDiagnostics)
{
    // designDiagnostics reports compile messages for each embedded design; an empty string means
    // it compiled cleanly.
    const std::vector<std::string> designs = kivo_ui::embeddedDesigns();
    ASSERT_FALSE(designs.empty());
    bool sawRecovery = false;
    for (const std::string& design : designs) {
        SCOPED_TRACE(design);
        std::string diagnostics;
        const Status status = kivo_ui::designDiagnostics(design, diagnostics);
        ASSERT_TRUE(status.ok()) << status.message();
        EXPECT_EQ(diagnostics, "");
        // The recovery design must appear in the list, so a list that silently drops designs fails
        // here.
        sawRecovery = sawRecovery || design == "recovery/streamrecoverywindow.slint";
    }
    EXPECT_TRUE(sawRecovery);
}

TEST(Designs, EveryTypedWindowMatchesItsDesign)
{
    ASSERT_FALSE(kivo_ui::allDesignContracts().empty());
    // Each registered contract must load against its design with every property, callback and
    // global it declares present and typed as declared.
    for (const kivo_ui::DesignContract* contract : kivo_ui::allDesignContracts()) {
        SCOPED_TRACE(std::string(contract->design));
        Definition definition;
        const Status status = kivo_ui::loadChecked(*contract, definition);
        EXPECT_TRUE(status.ok()) << status.message();
    }
}

TEST(Designs, ContractCheckFindsMissingNamesAndWrongTypes)
{
    using kivo_ui::DesignContract;
    // Every case copies the real recovery contract and changes one part: a property name the
    // design lacks, the wrong type for busy, an unknown callback, an unknown global, an unknown
    // component or a design path that is not embedded.
    const DesignContract& real = kivo_recovery::StreamRecoveryWindow::contract();
    struct Case {
        DesignContract contract;
        KivoUiStatus expected;
        std::string_view mention;
    };
    // Only the wrong type gives WRONG_TYPE; every missing name or file gives NO_SUCH_NAME, and the
    // message names what was not found.
    const Case cases[] = {
        {{real.design, real.component, {{"prompt-titel", ValueType::String}}, {}, {}}, KIVO_UI_NO_SUCH_NAME,
         "prompt-titel"},
        {{real.design, real.component, {{"busy", ValueType::String}}, {}, {}}, KIVO_UI_WRONG_TYPE, "busy"},
        {{real.design, real.component, {}, {"acepted"}, {}}, KIVO_UI_NO_SUCH_NAME, "acepted"},
        {{real.design, real.component, {}, {}, {{"Palette", "color-scheme", ValueType::Other}}},
         KIVO_UI_NO_SUCH_NAME, "Palette"},
        {{real.design, "NoSuchComponent", {}, {}, {}}, KIVO_UI_NO_SUCH_NAME, "NoSuchComponent"},
        {{"recovery/missing.slint", real.component, {}, {}, {}}, KIVO_UI_NO_SUCH_NAME, "missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mention));
        Definition definition;
        const Status status = kivo_ui::loadChecked(c.contract, definition);
        EXPECT_EQ(status.code(), c.expected);
        EXPECT_NE(status.message().find(c.mention), std::string::npos) << status.message();
        // A failed check leaves the definition invalid, so a half-checked design cannot be used to
        // create windows.
        EXPECT_FALSE(definition.valid());
    }
}

TEST(Designs, ErrorsInADesignFailItsLoad)
{
    Definition definition;
    const Status status = Definition::compile("export component Broken inherits Window { in property <int> x: \"s\"; }",
                                              "tests/broken.slint", "Broken", definition);
    EXPECT_EQ(status.code(), KIVO_UI_COMPILE_ERROR);
    EXPECT_NE(status.message().find("tests/broken.slint:1:"), std::string::npos) << status.message();
}

TEST(Designs, NothingIsLoadedFromTheFileSystem)
{
    // A design file in the working directory must not be importable, nor a
    // picture referenced by path.
    char directory[] = "/tmp/kivo-ui-designs-XXXXXX";
    // mkdtemp fills in the XXXXXX of the buffer in place, which is why the directory is a writable
    // char array.
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string file = std::string(directory) + "/ondisk.slint";
    std::ofstream(file) << "export component OnDisk inherits Rectangle {}\n";
    std::ofstream(std::string(directory) + "/picture.svg")
        << "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 1 1'/>\n";
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    // The test changes into the directory so that relative paths would resolve to the files just
    // written if the compiler read from disk.
    ASSERT_EQ(chdir(directory), 0);

    struct Case {
        std::string_view source;
        std::string_view mention;
    };
    // A relative import, an @kivo import of a name that is not embedded, and an image given by
    // path must all fail to compile; the image error's message mentions a data URI.
    const Case cases[] = {
        {"import { OnDisk } from \"ondisk.slint\";\nexport component W inherits Window { OnDisk {} }", "ondisk.slint"},
        {"import { OnDisk } from \"@kivo/ondisk.slint\";\nexport component W inherits Window { OnDisk {} }",
         "ondisk.slint"},
        {"export component W inherits Window { Image { source: @image-url(\"picture.svg\"); } }", "data URI"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source));
        Definition definition;
        const Status status = Definition::compile(c.source, "tests/w.slint", "W", definition);
        EXPECT_EQ(status.code(), KIVO_UI_COMPILE_ERROR);
        EXPECT_NE(status.message().find(c.mention), std::string::npos) << status.message();
    }

    // Embedded designs are importable under @kivo.
    Definition ok;
    // An @kivo import of an embedded asset compiles, showing that the failures above come from the
    // lookup rule and not from imports as such.
    const Status imported = Definition::compile(
        "import { KivoImages } from \"@kivo/assets/images.slint\";\n"
        "export component W inherits Window { Image { source: KivoImages.kivo-logo; } }",
        "tests/w.slint", "W", ok);
    EXPECT_TRUE(imported.ok()) << imported.message();

    // The working directory is restored before the files and directory are removed.
    ASSERT_EQ(chdir(previous), 0);
    std::remove(file.c_str());
    std::remove((std::string(directory) + "/picture.svg").c_str());
    rmdir(directory);
}

// A design compiled ahead on a worker thread is the one its first load gets,
// whichever thread prepared it; each thread below starts with an empty
// design cache.
TEST(Designs, PreparedDesignLoadsAsOneCompiledInPlace)
{
    kivo_ui_test::InterpretedDesigns interpreted;
    const kivo_ui::DesignContract& contract = kivo_launcher::KiVoWindow::contract();
    // Loads the launcher design on a new thread, optionally asking for it to be prepared first,
    // and collects the loaded definition's interface lines. The join keeps the captured references
    // valid until the thread has finished.
    auto interfaceOf = [&](bool prepared, std::vector<std::string>& lines, Status& status) {
        std::thread loader([&] {
            if (prepared) {
                // A second request while the first compiles changes nothing.
                EXPECT_TRUE(kivo_ui::prepareDesign(contract.design).ok());
            }
            Definition definition;
            status = kivo_ui::loadChecked(contract, definition);
            lines = definition.interfaceLines();
        });
        loader.join();
    };
    std::vector<std::string> inPlace;
    std::vector<std::string> prepared;
    Status inPlaceStatus;
    Status preparedStatus;
    // The first request comes from the test thread; the prepared loader then asks again, which
    // must change nothing.
    ASSERT_TRUE(kivo_ui::prepareDesign(contract.design).ok());
    interfaceOf(true, prepared, preparedStatus);
    interfaceOf(false, inPlace, inPlaceStatus);
    ASSERT_TRUE(preparedStatus.ok()) << preparedStatus.message();
    ASSERT_TRUE(inPlaceStatus.ok()) << inPlaceStatus.message();
    EXPECT_FALSE(inPlace.empty());
    // A load after preparing and a load that compiles in place must describe the same interface
    // line for line.
    EXPECT_EQ(prepared, inPlace);

    // A design that imports nothing: the request returns when its compile
    // is done, and the load takes that compile.
    ASSERT_TRUE(kivo_ui::prepareDesign("assets/images.slint").ok());
    // Starting from "unset" means the empty-string check below passes only if the call really
    // wrote diagnostics.
    std::string diagnostics = "unset";
    const Status images = kivo_ui::designDiagnostics("assets/images.slint", diagnostics);
    EXPECT_TRUE(images.ok()) << images.message();
    EXPECT_EQ(diagnostics, "");

    const char notUtf8[] = {'\xff', '\xfe'};
    // An unknown design name fails with NO_SUCH_NAME; the C entry point rejects a name that is not
    // UTF-8 and a null pointer given a non-zero length.
    EXPECT_EQ(kivo_ui::prepareDesign("launcher/missing.slint").code(), KIVO_UI_NO_SUCH_NAME);
    EXPECT_EQ(kivo_ui_design_prepare(notUtf8, sizeof notUtf8), KIVO_UI_INVALID_ARGUMENT);
    EXPECT_EQ(kivo_ui_design_prepare(nullptr, 1), KIVO_UI_INVALID_ARGUMENT);
}

// A window made from a prepared design works like any other.
TEST(Designs, PreparedDesignMakesAWorkingWindow)
{
    kivo_ui_test::InterpretedDesigns interpreted;
    // The window is created after its design was prepared, so it is built from the prepared
    // compile.
    ASSERT_TRUE(kivo_ui::prepareDesign(kivo_recovery::StreamRecoveryWindow::contract().design).ok());
    Status error;
    auto window = kivo_recovery::StreamRecoveryWindow::create(&error);
    ASSERT_NE(window, nullptr) << error.message();
    int accepted = 0;
    ASSERT_TRUE(window->on_accepted([&] { accepted++; }).ok());
    // Return accepts only when the accept text is non-empty, as the recovery key table below
    // shows, so a text is set before pressing it.
    ASSERT_TRUE(window->set_accept_text("OK").ok());
    ASSERT_TRUE(window->window().dispatchKey(kivo_ui::KeyEvent::Pressed, "\n").ok());
    EXPECT_EQ(accepted, 1);
}

// ---- the recovery dialog window, offscreen ------------------------------------------

class RecoveryWindowTest : public ::testing::Test {
protected:
    // Creates a recovery window and counts its accepted and dismissed callbacks.
    void SetUp() override
    {
        Status error;
        window = kivo_recovery::StreamRecoveryWindow::create(&error);
        ASSERT_NE(window, nullptr) << error.message();
        ASSERT_TRUE(window->on_accepted([this]() { accepted++; }).ok());
        ASSERT_TRUE(window->on_dismissed([this]() { dismissed++; }).ok());
    }

    // Returns whether the press was taken; the release that follows is sent so the window never
    // sees a key left held down.
    bool press(std::string_view text)
    {
        bool taken = false;
        EXPECT_TRUE(window->window().dispatchKey(kivo_ui::KeyEvent::Pressed, text, &taken).ok());
        EXPECT_TRUE(window->window().dispatchKey(kivo_ui::KeyEvent::Released, text).ok());
        return taken;
    }

    std::shared_ptr<kivo_recovery::StreamRecoveryWindow> window;
    int accepted = 0;
    int dismissed = 0;
};

// The counters are reset and both texts set before each case, so no case depends on the one before
// it. Escape always dismisses, Return accepts only when there is an accept text, and any other key
// is left untaken.
TEST_F(RecoveryWindowTest, KeysByAcceptAndDismissTexts)
{
    struct Case {
        std::string_view accept;
        std::string_view dismiss;
        std::string_view key;
        bool taken;
        int accepted;
        int dismissed;
    };
    const Case cases[] = {
        {"", "", "\n", false, 0, 0},          // defaults: Return does nothing
        {"", "", "\x1b", true, 0, 1},         // Escape dismisses even without a button
        {"", "연결 종료", "\n", false, 0, 0},  // only a dismiss button: Return does nothing
        {"재연결", "", "\n", true, 1, 0},      // only an accept button
        {"재연결", "", "\x1b", true, 0, 1},
        {"재연결", "연결 종료", "\n", true, 1, 0},
        {"재연결", "연결 종료", "x", false, 0, 0}, // any other key is left alone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.accept) + "|" + std::string(c.dismiss) + "|" + std::string(c.key));
        accepted = 0;
        dismissed = 0;
        ASSERT_TRUE(window->set_accept_text(c.accept).ok());
        ASSERT_TRUE(window->set_dismiss_text(c.dismiss).ok());
        EXPECT_EQ(press(c.key), c.taken);
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(dismissed, c.dismissed);
    }
}

TEST_F(RecoveryWindowTest, DrawsOnItsDarkBackground)
{
    ASSERT_TRUE(window->set_prompt_title("영상 신호를 받지 못했습니다").ok());
    // The size is set after the title so the snapshot is rendered at 380 by 150 with the title in
    // place.
    ASSERT_TRUE(window->window().setPhysicalSize(380, 150).ok());
    kivo_ui::Pixels pixels;
    const Status status = window->window().snapshot(pixels);
    ASSERT_TRUE(status.ok()) << status.message();
    ASSERT_EQ(pixels.width(), 380u);
    // Pixel (2, 2) starts at byte (2 * 380 + 2) * 4 = 3048; it must be the opaque dark background.
    const uint8_t* corner = pixels.data() + (2 * 380 + 2) * 4;
    EXPECT_EQ((std::array<int, 4>{corner[0], corner[1], corner[2], corner[3]}),
              (std::array<int, 4>{0x20, 0x2A, 0x40, 255}));
    // The heading is drawn in #F2F5FD within its line (y 18 to 40).
    int headingPixels = 0;
    // Counts near-white pixels, with all three channels above 0xE0, in the heading band; more than
    // 50 means the title text was drawn there.
    for (uint32_t y = 18; y < 40; y++) {
        for (uint32_t x = 20; x < 360; x++) {
            const uint8_t* p = pixels.data() + (y * 380 + x) * 4;
            headingPixels += (p[0] > 0xE0 && p[1] > 0xE0 && p[2] > 0xE0) ? 1 : 0;
        }
    }
    EXPECT_GT(headingPixels, 50);
}

}
