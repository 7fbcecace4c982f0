// The values that the GeoIP and ASN look-ups give: a client's position and city, and the
// geolocation levels (city, subdivisions, country, continent) with their names and geoname IDs.
// The selections and route kinds read them; the database readers fill them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace helmix::mmdb {

// A client's position (degrees) and English city name.
struct GeoInfo {
  double Lon = 0;
  double Lat = 0;
  std::string City;
};

// One level of a geolocation: names by language code, and the geoname ID.
struct GeoLevel {
  std::map<std::string, std::string> Names;
  uint64_t GeoNameID = 0;
};

struct Geolocation {
  GeoLevel City;
  std::vector<GeoLevel> Subdivisions;  // in the order the database lists them
  GeoLevel Country;
  GeoLevel Continent;
};

// The haversine term of two positions in degrees, clamped to [0, 1] (so rounding never turns
// the distance into a NaN for nearly antipodal points). It grows with the distance, so it
// orders positions as the distance does.
inline double HaversineTerm(double lat1, double lon1, double lat2, double lon2) {
  constexpr double kRad = 3.14159265358979323846 / 180.0;
  double s1 = std::sin((lat2 - lat1) * kRad / 2);
  double s2 = std::sin((lon2 - lon1) * kRad / 2);
  double h = s1 * s1 + std::cos(lat1 * kRad) * std::cos(lat2 * kRad) * s2 * s2;
  return std::clamp(h, 0.0, 1.0);
}

// The great-circle distance between two positions in degrees, in whole kilometres (haversine
// on a sphere of radius 6371 km, rounded half away from zero).
inline double Distance(double lat1, double lon1, double lat2, double lon2) {
  constexpr double kEarthKm = 6371.0;
  double h = HaversineTerm(lat1, lon1, lat2, lon2);
  return std::round(kEarthKm * 2 * std::atan2(std::sqrt(h), std::sqrt(1 - h)));
}

}  // namespace helmix::mmdb
