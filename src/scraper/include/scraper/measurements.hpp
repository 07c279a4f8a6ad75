// The sixteen instantaneous readings of one meter, as the meter delivers them (IEEE-754 singles,
// no scaling). A failed reading stays 0; the record carries no mark of which ones failed.
#pragma once

namespace scraper {

struct Measurements {
  float VoltageAN = 0;
  float VoltageBN = 0;
  float VoltageCN = 0;
  float VoltageAB = 0;
  float VoltageBC = 0;
  float VoltageCA = 0;
  float CurrentA = 0;
  float CurrentB = 0;
  float CurrentC = 0;
  float ApparantPowerA = 0;
  float ApparantPowerB = 0;
  float ApparantPowerC = 0;
  float ActivePowerA = 0;
  float ActivePowerB = 0;
  float ActivePowerC = 0;
  float Frequency = 0;
};

}  // namespace scraper
