#pragma once

#include <windows.h>

#include <unknwn.h>

#include <utility>

/** Holds one reference to a COM object and releases it when it goes. */
template <typename Interface>
class ComPtr
{
public:
    ComPtr() noexcept = default;

    /** Takes over a reference the caller already holds (a creation's or a call's out parameter). */
    static ComPtr adopt (Interface* object) noexcept
    {
        ComPtr p;
        p.object = object;
        return p;
    }

    /** Adds a reference of its own. */
    explicit ComPtr (Interface* o) noexcept
        : object (o)
    {
        if (object != nullptr)
            object->AddRef();
    }

    ComPtr (const ComPtr& other) noexcept
        : ComPtr (other.object)
    {
    }

    ComPtr (ComPtr&& other) noexcept
        : object (std::exchange (other.object, nullptr))
    {
    }

    ComPtr& operator= (ComPtr other) noexcept
    {
        std::swap (object, other.object);
        return *this;
    }

    ~ComPtr()
    {
        reset();
    }

    void reset() noexcept
    {
        if (auto* old = std::exchange (object, nullptr))
            old->Release();
    }

    /** For an out parameter: releases what is held and hands out the slot. */
    Interface** put() noexcept
    {
        reset();
        return &object;
    }

    Interface* get() const noexcept
    {
        return object;
    }

    Interface* operator->() const noexcept
    {
        return object;
    }

    explicit operator bool() const noexcept
    {
        return object != nullptr;
    }

private:
    Interface* object = nullptr;
};
