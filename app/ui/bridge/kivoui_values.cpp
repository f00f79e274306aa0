// Values handed to and read from the bridge, and the models behind a
// window's list properties.
#include "kivoui.h"
#include "kivoui_internal.h"

#include <utility>

namespace kivo_ui {

// ---- values ----------------------------------------------------------------

Value::Value() : m_value(kivo_ui_value_new_void()) {}

Value Value::number(double number)
{
    return adopt(kivo_ui_value_new_number(number));
}

Value Value::boolean(bool value)
{
    return adopt(kivo_ui_value_new_bool(value));
}

Value Value::string(std::string_view utf8)
{
    return adopt(kivo_ui_value_new_string(data(utf8), utf8.size()));
}

Value Value::structure()
{
    return adopt(kivo_ui_value_new_struct());
}

Value Value::model(const Model& model)
{
    return adopt(kivo_ui_value_new_model(model.raw()));
}

// Image creation can fail inside the bridge; the failure is not returned, so the caller gets a
// void Value and can only tell it apart through type().
Value Value::image(uint32_t width, uint32_t height, std::span<const uint8_t> rgba)
{
    KivoUiValue* out = nullptr;
    if (kivo_ui_value_new_image_rgba(width, height, rgba.data(), rgba.size(), &out) != KIVO_UI_OK) {
        return Value();
    }
    return adopt(out);
}

Value Value::emptyImage()
{
    return adopt(kivo_ui_value_new_empty_image());
}

Value Value::color(uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha)
{
    return adopt(kivo_ui_value_new_color(red, green, blue, alpha));
}

// Takes ownership of a bridge handle. A null handle keeps the void value made by the default
// constructor, so no factory above yields a Value without a handle.
Value Value::adopt(KivoUiValue* raw)
{
    Value value;
    if (raw != nullptr) {
        value.m_value.reset(raw);
    }
    return value;
}

// Copying asks the bridge for a new handle through clone instead of sharing the pointer, so each
// Value owns and releases its own handle.
Value::Value(const Value& other) : m_value(kivo_ui_value_clone(other.m_value.get())) {}

Value& Value::operator=(const Value& other)
{
    // The guard only skips a needless clone; clone runs before reset, so the old handle is still
    // valid while it is read.
    if (this != &other) {
        m_value.reset(kivo_ui_value_clone(other.m_value.get()));
    }
    return *this;
}

ValueType Value::type() const
{
    // The cast relies on the bridge's type codes having the same numbers as the ValueType
    // enumerators.
    return static_cast<ValueType>(kivo_ui_value_type(m_value.get()));
}

std::optional<double> Value::toNumber() const
{
    double number = 0;
    if (kivo_ui_value_to_number(m_value.get(), &number) != KIVO_UI_OK) {
        return std::nullopt;
    }
    return number;
}

std::optional<bool> Value::toBool() const
{
    bool value = false;
    if (kivo_ui_value_to_bool(m_value.get(), &value) != KIVO_UI_OK) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> Value::toString() const
{
    const char* utf8 = nullptr;
    size_t len = 0;
    if (kivo_ui_value_to_string(m_value.get(), &utf8, &len) != KIVO_UI_OK) {
        return std::nullopt;
    }
    // A null pointer from the bridge is swapped for "" so the std::string constructor never gets
    // null; the reported length is used as is.
    return std::string(utf8 != nullptr ? utf8 : "", len);
}

std::optional<Model> Value::toModel() const
{
    KivoUiModel* model = nullptr;
    if (kivo_ui_value_to_model(m_value.get(), &model) != KIVO_UI_OK) {
        return std::nullopt;
    }
    // The returned Model owns the handle the bridge gave back; writes through it reach the rows
    // that handle designates.
    return Model::adopt(model);
}

std::optional<uint32_t> Value::toColor() const
{
    uint8_t r = 0, g = 0, b = 0, a = 0;
    if (kivo_ui_value_to_color(m_value.get(), &r, &g, &b, &a) != KIVO_UI_OK) {
        return std::nullopt;
    }
    // Packs the channels as ARGB, alpha in the top byte: r=0x12, g=0x34, b=0x56, a=0xFF gives
    // 0xFF123456.
    return (uint32_t(a) << 24) | (uint32_t(r) << 16) | (uint32_t(g) << 8) | uint32_t(b);
}

std::optional<std::pair<uint32_t, uint32_t>> Value::imageSize() const
{
    uint32_t width = 0;
    uint32_t height = 0;
    if (kivo_ui_value_image_size(m_value.get(), &width, &height) != KIVO_UI_OK) {
        return std::nullopt;
    }
    return std::make_pair(width, height);
}

Status Value::setField(std::string_view name, const Value& field)
{
    // The name goes with its length; an empty name is passed as a null pointer with length zero,
    // as data() arranges.
    return Status::fromCode(kivo_ui_value_struct_set_field(m_value.get(), data(name), name.size(), field.raw()));
}

std::optional<Value> Value::field(std::string_view name) const
{
    KivoUiValue* out = nullptr;
    if (kivo_ui_value_struct_get_field(m_value.get(), data(name), name.size(), &out) != KIVO_UI_OK) {
        return std::nullopt;
    }
    // The field comes back as a handle of its own, which the returned Value owns.
    return adopt(out);
}

// Meant for chaining: a failing field is reported and the chain goes on with the next one, so
// builders need no status checks.
Value& Value::with(std::string_view name, const Value& field)
{
    const Status status = setField(name, field);
    if (!status.ok()) {
        reportError("struct field " + std::string(name) + ": " + status.message());
    }
    return *this;
}

bool Value::operator==(const Value& other) const
{
    // Equality is the bridge's answer for the two values, not a comparison of handle addresses.
    return kivo_ui_value_equals(m_value.get(), other.m_value.get());
}

// ---- models ----------------------------------------------------------------

Model::Model() : m_model(kivo_ui_model_new()) {}

// Unlike Value::adopt there is no null check: the model made by the default constructor is
// released and replaced by whatever handle is passed.
Model Model::adopt(KivoUiModel* raw)
{
    Model model;
    model.m_model.reset(raw);
    return model;
}

// Copying asks the bridge for a clone of the handle; replaceRows in the launcher window writes to
// the window's rows through such a copy.
Model::Model(const Model& other) : m_model(kivo_ui_model_clone(other.m_model.get())) {}

Model& Model::operator=(const Model& other)
{
    if (this != &other) {
        m_model.reset(kivo_ui_model_clone(other.m_model.get()));
    }
    return *this;
}

size_t Model::rowCount() const
{
    return kivo_ui_model_row_count(m_model.get());
}

std::optional<Value> Model::row(size_t index) const
{
    KivoUiValue* out = nullptr;
    if (kivo_ui_model_row(m_model.get(), index, &out) != KIVO_UI_OK) {
        return std::nullopt;
    }
    return Value::adopt(out);
}

Status Model::setRow(size_t index, const Value& value)
{
    return Status::fromCode(kivo_ui_model_set_row(m_model.get(), index, value.raw()));
}

Status Model::push(const Value& value)
{
    return Status::fromCode(kivo_ui_model_push(m_model.get(), value.raw()));
}

Status Model::remove(size_t index)
{
    return Status::fromCode(kivo_ui_model_remove(m_model.get(), index));
}

// Borrows each row's handle in order for the single bridge call; `rows` owns them and outlives the
// call, and all rows are replaced at once.
Status Model::setRows(const std::vector<Value>& rows)
{
    const std::vector<const KivoUiValue*> raw = rawArguments(rows);
    return Status::fromCode(kivo_ui_model_set_rows(m_model.get(), raw.data(), raw.size()));
}

// Asks the bridge whether both handles designate the same rows, which can hold for two distinct
// Model objects.
bool Model::sameAs(const Model& other) const
{
    return kivo_ui_model_same(m_model.get(), other.m_model.get());
}

}  // namespace kivo_ui
