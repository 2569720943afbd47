/*
 * Passes starts, stops and queries on to the shared TimerService, whose lock guards the timer's
 * fields.
 */
#include "client/ServiceTimer.h"
#include "client/TimerService.h"

ServiceTimer::~ServiceTimer()
{
    stopTimer();
}

void ServiceTimer::startTimer (int intervalMilliseconds)
{
    TimerService::getInstance().add (*this, intervalMilliseconds);
}

void ServiceTimer::stopTimer()
{
    // Stopping must not create the service: without one, no timer can be running.
    if (auto* service = TimerService::getInstanceWithoutCreating())
        service->remove (*this);
}

bool ServiceTimer::isTimerRunning() const
{
    return getTimerInterval() > 0;
}

int ServiceTimer::getTimerInterval() const
{
    if (auto* service = TimerService::getInstanceWithoutCreating())
    {
        const juce::ScopedLock sl (service->lock);
        return intervalMs;
    }

    return 0;
}
