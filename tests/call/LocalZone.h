// The host's time zone as the call's tests set it: Amsterdam, an hour ahead of UTC in winter
// and two in summer, so that a local day is not a UTC one and a day may have 23 hours.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace pexhost {

class local_time : public ::testing::Test {
protected:
    void SetUp() override {
        const char *zone = std::getenv("TZ");
        if (zone != nullptr)
            saved_ = zone;
        setenv("TZ", "Europe/Amsterdam", 1);
        tzset();
    }
    void TearDown() override {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // A local moment in Amsterdam.
    static std::chrono::system_clock::time_point at(int year, int month, int day, int hour, int minute, int second = 0) {
        std::tm local{};
        local.tm_year = year - 1900;
        local.tm_mon = month - 1;
        local.tm_mday = day;
        local.tm_hour = hour;
        local.tm_min = minute;
        local.tm_sec = second;
        local.tm_isdst = -1;
        return std::chrono::system_clock::from_time_t(std::mktime(&local));
    }

private:
    std::optional<std::string> saved_;
};

} // namespace pexhost
