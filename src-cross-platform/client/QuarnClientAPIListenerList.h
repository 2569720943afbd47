#pragma once

class QuarnClientAPIListener;

/** Registration of listeners with the runtime client. */
class QuarnClientAPIListenerList
{
public:
    virtual ~QuarnClientAPIListenerList() = default;

    virtual void AddListener (QuarnClientAPIListener* listener) = 0;
    virtual void RemoveListener (QuarnClientAPIListener* listener) = 0;
};
