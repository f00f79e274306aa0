// Designs built into the library as code against the same designs compiled
// at run time, through the bridge on the offscreen platform: the same
// interface, values, failures, callbacks, globals and pixels.

#include "interpreteddesigns.h"
#include "offscreenplatform.h"
#include "ui/bridge/kivoui.h"
#include "ui/launcher/kivowindow.h"
#include "ui/recovery/streamrecoverywindow.h"
#include "ui/toolbar/streamtoolbarwindow.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using kivo_ui::Component;
using kivo_ui::Definition;
using kivo_ui::Model;
using kivo_ui::Status;
using kivo_ui::Value;
using kivo_ui::ValueType;
using kivo_ui_test::InterpretedDesigns;

std::string describe(const Value& value)
{
    if (auto text = value.toString()) {
        return "\"" + *text + "\"";
    }
    if (auto number = value.toNumber()) {
        return std::to_string(*number);
    }
    if (auto flag = value.toBool()) {
        return *flag ? "true" : "false";
    }
    if (auto model = value.toModel()) {
        return "model of " + std::to_string(model->rowCount()) + " rows";
    }
    return "value of type " + std::to_string(int(value.type()));
}

// Two values read from the two forms of one window: equal, models row by row.
void expectSameValue(const Value& interpreted, const Value& ahead, const std::string& what)
{
    ASSERT_EQ(interpreted.type(), ahead.type()) << what;
    if (interpreted.type() != ValueType::Model) {
        EXPECT_TRUE(interpreted == ahead) << what << ": " << describe(interpreted) << " / " << describe(ahead);
        return;
    }
    const Model a = *interpreted.toModel();
    const Model b = *ahead.toModel();
    ASSERT_EQ(a.rowCount(), b.rowCount()) << what;
    if (a.sameAs(b)) {
        return; // the caller's own model, read back from both
    }
    for (size_t i = 0; i < a.rowCount(); ++i) {
        EXPECT_TRUE(*a.row(i) == *b.row(i)) << what << " row " << i;
    }
}

// A design built into the library as code and the same design compiled at
// run time, side by side.
struct BothForms {
    Definition interpretedDefinition;
    Definition aheadDefinition;
    Component interpreted;
    Component ahead;
    std::vector<std::string> lines;
    std::vector<std::string> properties;

    void load(const kivo_ui::DesignContract& contract)
    {
        {
            InterpretedDesigns forced;
            ASSERT_TRUE(Definition::load(contract.design, contract.component, interpretedDefinition).ok());
        }
        ASSERT_TRUE(Definition::load(contract.design, contract.component, aheadDefinition).ok());
        lines = interpretedDefinition.interfaceLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(aheadDefinition.interfaceLines(), lines);
        ASSERT_TRUE(interpretedDefinition.create(interpreted).ok());
        ASSERT_TRUE(aheadDefinition.create(ahead).ok());
        for (const std::string& line : lines) {
            if (line.rfind("property ", 0) == 0) {
                properties.push_back(line.substr(9));
            }
        }
    }

    // Every property has the same type and value in both forms.
    void expectSameEverywhere(const std::string& when) const
    {
        for (const std::string& name : properties) {
            ValueType a = ValueType::Other;
            ValueType b = ValueType::Other;
            ASSERT_TRUE(interpretedDefinition.propertyType(name, a).ok());
            ASSERT_TRUE(aheadDefinition.propertyType(name, b).ok());
            EXPECT_EQ(a, b) << name;
            Value x;
            Value y;
            ASSERT_TRUE(interpreted.get(name, x).ok()) << name;
            ASSERT_TRUE(ahead.get(name, y).ok()) << name;
            expectSameValue(x, y, when + ": " + name);
        }
    }

    // Writes a value of its type to every property of both forms, with the
    // same outcome (accepted, refused as read-only); models are `rows`, which
    // come back as the very same model. `text` gives a property's text.
    void writeEverywhere(const Model& rows, const std::function<std::string(const std::string&)>& text) const
    {
        for (const std::string& name : properties) {
            ValueType type = ValueType::Other;
            ASSERT_TRUE(aheadDefinition.propertyType(name, type).ok());
            Value value;
            switch (type) {
            case ValueType::String: value = Value::string(text(name)); break;
            case ValueType::Bool: value = Value::boolean(true); break;
            case ValueType::Number: value = Value::number(3); break;
            case ValueType::Model: value = Value::model(rows); break;
            default: ADD_FAILURE() << name << " has a type this check does not write"; continue;
            }
            const Status a = interpreted.set(name, value);
            const Status b = ahead.set(name, value);
            EXPECT_EQ(a.code(), b.code()) << name << ": " << a.message() << " / " << b.message();
            if (b.ok() && type == ValueType::Model) {
                Value back;
                ASSERT_TRUE(ahead.get(name, back).ok());
                ASSERT_TRUE(back.toModel().has_value()) << name;
                EXPECT_TRUE(back.toModel()->sameAs(rows)) << name;
            }
        }
    }

    // Both forms draw the same pixels at that size.
    void expectSamePixels(uint32_t width, uint32_t height) const
    {
        std::array<kivo_ui::Pixels, 2> pictures;
        for (size_t i = 0; i < 2; ++i) {
            const Component& c = i == 0 ? interpreted : ahead;
            ASSERT_TRUE(c.setPhysicalSize(width, height).ok());
            ASSERT_TRUE(c.show().ok());
            ASSERT_TRUE(kivo_ui::advanceOffscreenTime(1000).ok());
            ASSERT_TRUE(c.snapshot(pictures[i]).ok()) << (i == 0 ? "interpreted" : "built in");
            ASSERT_TRUE(c.hide().ok());
        }
        ASSERT_EQ(pictures[0].width(), pictures[1].width());
        ASSERT_EQ(pictures[0].height(), pictures[1].height());
        const size_t bytes = size_t(pictures[0].width()) * pictures[0].height() * 4;
        size_t differing = 0;
        size_t coloured = 0;
        for (size_t i = 0; i < bytes; i += 4) {
            differing += std::memcmp(pictures[0].data() + i, pictures[1].data() + i, 4) != 0;
            coloured += std::memcmp(pictures[1].data() + i, pictures[1].data(), 4) != 0;
        }
        EXPECT_EQ(differing, 0u);
        EXPECT_GT(coloured, bytes / 4 / 100) << "the window drew next to nothing";
    }
};

// The launcher's design is built into the library as code; through the
// bridge it is the same window as the design compiled at run time: the same
// interface, values, failures, callbacks, globals and pixels.
TEST(BuiltInDesigns, LauncherIsTheSameWindowAsItsInterpretedForm)
{
    BothForms both;
    ASSERT_NO_FATAL_FAILURE(both.load(kivo_launcher::KiVoWindow::contract()));
    const Component& interpreted = both.interpreted;
    const Component& ahead = both.ahead;
    both.expectSameEverywhere("as created");

    Model rows;
    both.writeEverywhere(rows, [](const std::string& name) { return name == "page" ? "settings" : "값 " + name; });
    both.expectSameEverywhere("after writes");

    // A row added to the caller's model later reaches the window's bindings
    // that count the rows.
    Model notices;
    for (const Component* c : {&interpreted, &ahead}) {
        ASSERT_TRUE(c->set("notice-closed", Value::boolean(false)).ok());
        ASSERT_TRUE(c->set("notice-rows", Value::model(notices)).ok());
    }
    Value visible;
    ASSERT_TRUE(ahead.get("notice-visible", visible).ok());
    EXPECT_EQ(visible.toBool(), false);
    ASSERT_TRUE(notices.push(kivo_launcher::ItemRow{"0", "공지", "", "", "notice", true}.toValue()).ok());
    ASSERT_TRUE(ahead.get("notice-visible", visible).ok());
    EXPECT_EQ(visible.toBool(), true);
    both.expectSameEverywhere("after a row was added");

    // Failures name the same thing with the same code.
    struct Refusal {
        const char* property;
        Value value;
    };
    for (const Refusal& r : {Refusal{"no-such-property", Value::string("x")}, Refusal{"busy", Value::string("x")},
                             Refusal{"tall-header", Value::boolean(false)}, Refusal{"item-rows", Value::number(1)}}) {
        const Status a = interpreted.set(r.property, r.value);
        const Status b = ahead.set(r.property, r.value);
        EXPECT_FALSE(b.ok()) << r.property;
        EXPECT_EQ(a.code(), b.code()) << r.property;
        EXPECT_EQ(a.message(), b.message()) << r.property;
    }
    Value unused;
    EXPECT_EQ(ahead.get("no_such_property", unused).code(), interpreted.get("no_such_property", unused).code());
    EXPECT_EQ(ahead.on("no-such-callback", [](auto) { return Value(); }).code(), KIVO_UI_NO_SUCH_NAME);
    EXPECT_EQ(ahead.setGlobal("NoSuchGlobal", "key", Value::string("x")).code(), KIVO_UI_NO_SUCH_NAME);

    // Callbacks: arguments in order; invoking reaches the handler.
    std::vector<std::vector<std::string>> heard(2);
    for (size_t i = 0; i < 2; ++i) {
        const Component& c = i == 0 ? interpreted : ahead;
        ASSERT_TRUE(c.on("action",
                         [&heard, i](std::span<const Value> args) {
                             for (const Value& arg : args) {
                                 heard[i].push_back(arg.toString().value_or("?"));
                             }
                             return Value();
                         })
                        .ok());
        const Value args[] = {Value::string("open"), Value::string("id-1"), Value::string("값")};
        ASSERT_TRUE(c.invoke("action", args).ok());
    }
    EXPECT_EQ(heard[1], (std::vector<std::string>{"open", "id-1", "값"}));
    EXPECT_EQ(heard[0], heard[1]);
    const Value oneArgument[] = {Value::string("open")};
    EXPECT_FALSE(ahead.invoke("action", oneArgument).ok());

    // Globals: properties and functions, under '-' or '_'.
    for (const Component* c : {&interpreted, &ahead}) {
        ASSERT_TRUE(c->setGlobal("HoverTooltip", "key", Value::string("tip")).ok());
        ASSERT_TRUE(c->setGlobal("HoverTooltip", "text", Value::string("도움말")).ok());
        ASSERT_TRUE(c->setGlobal("GamepadCombo", "tab_target", Value::string("mode")).ok());
    }
    Value key;
    ASSERT_TRUE(ahead.getGlobal("HoverTooltip", "key", key).ok());
    EXPECT_EQ(key.toString(), "tip");
    Value target;
    ASSERT_TRUE(ahead.getGlobal("GamepadCombo", "tab-target", target).ok());
    EXPECT_EQ(target.toString(), "mode");
    for (const Component* c : {&interpreted, &ahead}) {
        ASSERT_TRUE(c->invokeGlobal("HoverTooltip", "clear", {}).ok());
        ASSERT_TRUE(c->getGlobal("HoverTooltip", "key", key).ok());
        EXPECT_EQ(key.toString(), "");
    }

    both.expectSamePixels(900, 640);
}

// The stream toolbar's design, built in as code, likewise: the same values
// and pixels with its menu open over rows.
TEST(BuiltInDesigns, ToolbarIsTheSameWindowAsItsInterpretedForm)
{
    BothForms both;
    ASSERT_NO_FATAL_FAILURE(both.load(kivo_toolbar::StreamToolbarWindow::contract()));
    both.expectSameEverywhere("as created");
    Model rows;
    for (const char* label : {"60 fps", "저비트레이트", "종료"}) {
        Value row = Value::structure();
        row.with("label", Value::string(label))
            .with("header", Value::boolean(false))
            .with("accent", Value::boolean(label[0] == '6'))
            .with("separator-above", Value::boolean(true))
            .with("codec", Value::number(0));
        ASSERT_TRUE(rows.push(row).ok());
    }
    both.writeEverywhere(rows, [](const std::string& name) { return name == "menu-font-family" ? "Noto Sans CJK KR" : "상태"; });
    // Drawn at scale 1, as a handle with its menu open (not as an icon, not collapsed).
    for (const Component* c : {&both.interpreted, &both.ahead}) {
        ASSERT_TRUE(c->set("scale", Value::number(1)).ok());
        for (const char* flag : {"icon-mode", "collapsed", "opens-upward", "disconnected"}) {
            ASSERT_TRUE(c->set(flag, Value::boolean(false)).ok());
        }
        ASSERT_TRUE(c->set("hovered-row", Value::number(1)).ok());
    }
    both.expectSameEverywhere("after writes");
    both.expectSamePixels(320, 260);
}

// The stream's prompt, built in as code, likewise, with its two callbacks.
TEST(BuiltInDesigns, PromptIsTheSameWindowAsItsInterpretedForm)
{
    BothForms both;
    ASSERT_NO_FATAL_FAILURE(both.load(kivo_recovery::StreamRecoveryWindow::contract()));
    both.expectSameEverywhere("as created");
    both.writeEverywhere(Model(), [](const std::string& name) { return name == "font-family" ? "Noto Sans CJK KR" : "연결이 끊어졌습니다 " + name; });
    ASSERT_TRUE(both.interpreted.set("busy", Value::boolean(false)).ok());
    ASSERT_TRUE(both.ahead.set("busy", Value::boolean(false)).ok());
    both.expectSameEverywhere("after writes");

    std::vector<std::string> heard;
    for (const Component* c : {&both.interpreted, &both.ahead}) {
        for (const char* callback : {"accepted", "dismissed"}) {
            ASSERT_TRUE(c->on(callback, [&heard, callback](auto) {
                             heard.push_back(callback);
                             return Value();
                         }).ok());
            ASSERT_TRUE(c->invoke(callback, {}).ok()) << callback;
        }
    }
    EXPECT_EQ(heard, (std::vector<std::string>{"accepted", "dismissed", "accepted", "dismissed"}));
    both.expectSamePixels(480, 240);
}

}
