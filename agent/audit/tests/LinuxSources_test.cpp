// The pure readers behind the Linux instance provider, fed with literal text.
#include "LinuxSources.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kn::linuxsrc {
namespace {

TEST(LinuxSources, KeyValuesDropQuotesCommentsAndExport) {
  const Fields f = parseKeyValues(
      "# comment\nNAME=\"Debian GNU/Linux\"\r\nVERSION_ID='12'\nexport PATH=/usr/bin\nnot a pair\n=empty\n"
      "EMPTY=\nQUOTE=\"\n");
  EXPECT_EQ(field(f, "NAME"), "Debian GNU/Linux");
  EXPECT_EQ(field(f, "VERSION_ID"), "12");
  EXPECT_EQ(field(f, "PATH"), "/usr/bin");
  EXPECT_EQ(field(f, "EMPTY"), "");
  EXPECT_EQ(field(f, "QUOTE"), "\"");  // a lone quote is a value, not a pair of quotes
  EXPECT_EQ(f.size(), 5u);
}

TEST(LinuxSources, CpuinfoBlocksAndMeminfoSizes) {
  const auto cpus = parseCpuinfo(
      "processor\t: 0\nmodel name\t: Test CPU @ 2.00GHz\nphysical id\t: 0\n\n"
      "processor\t: 1\nmodel name\t: Test CPU @ 2.00GHz\nphysical id\t: 0\n\nHardware\t: BCM2835\nSerial\t: "
      "01\n");
  ASSERT_EQ(cpus.size(), 2u);  // the board summary is no processor
  EXPECT_EQ(field(cpus[1], "model name"), "Test CPU @ 2.00GHz");

  const Fields mem =
      parseColonFields("MemTotal:       16318412 kB\nSwapTotal:             0 kB\nBroken: kB\n");
  EXPECT_EQ(kilobytes(mem, "MemTotal"), 16318412u);
  EXPECT_EQ(kilobytes(mem, "SwapTotal"), 0u);
  EXPECT_EQ(kilobytes(mem, "Broken"), std::nullopt);
  EXPECT_EQ(kilobytes(mem, "Missing"), std::nullopt);
}

TEST(LinuxSources, RouteTableInLittleEndianHex) {
  const auto routes = parseProcNetRoute(
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth0\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "eth1\tnothex\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n");
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].destination, "0.0.0.0");
  EXPECT_EQ(routes[0].gateway, "192.168.2.1");
  EXPECT_EQ(routes[0].metric, 100);
  EXPECT_EQ(routes[1].destination, "192.168.2.0");
  EXPECT_EQ(routes[1].mask, "255.255.255.0");
  EXPECT_EQ(hexToDottedIPv4("0102A8C"), std::nullopt);
}

TEST(LinuxSources, MountsUndoOctalEscapes) {
  const auto mounts =
      parseMounts("/dev/sda1 / ext4 rw,relatime 0 0\n/dev/sdb1 /media/My\\040Disk vfat rw 0 0\nshort\n");
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[1].mountPoint, "/media/My Disk");
  EXPECT_EQ(mounts[1].type, "vfat");
}

TEST(LinuxSources, AccountsFromPasswdShadowAndGroup) {
  const auto users = parsePasswd(
      "root:x:0:0:root:/root:/bin/bash\nbad:x:notanumber:0::/:/bin/sh\nshort:x:1\n"
      "alice:x:1000:1000:Alice Smith,,,:/home/alice:/bin/bash\n");
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[1].gecos, "Alice Smith,,,");
  EXPECT_EQ(users[1].uid, 1000);

  const auto shadow = parseShadow("alice:!$y$x:19700:5:3:7::1:\nbob::19700::::::\n");
  ASSERT_EQ(shadow.size(), 2u);
  EXPECT_EQ(shadow[0].minDays, 5);
  EXPECT_EQ(shadow[0].expireDay, 1);
  EXPECT_EQ(shadow[1].maxDays, std::nullopt);

  const auto groups = parseGroup("sudo:x:27:alice,bob\nnobody:x:65534:\n");
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].members, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_TRUE(groups[1].members.empty());
}

TEST(LinuxSources, DpkgStatusKeepsInstalledPackagesOnly) {
  const auto packages = parseDpkgStatus(
      "Package: bash\nEssential: yes\nStatus: install ok installed\nArchitecture: amd64\nVersion: 5.2.15-2\n"
      "Maintainer: Matthias Klose <doko@debian.org>\nDescription: GNU Bourne Again SHell\n Bash is ...\n"
      "Homepage: http://tiswww.case.edu/php/chet/bash/bashtop.html\n\n"
      "Package: gone\nStatus: deinstall ok config-files\nVersion: 1\n\n"
      "Package: libc6\nStatus: install ok installed\nMulti-Arch: same\nArchitecture: amd64\nVersion: "
      "2.36-9\n");
  ASSERT_EQ(packages.size(), 2u);
  EXPECT_TRUE(packages[0].essential);
  EXPECT_EQ(packages[0].summary, "GNU Bourne Again SHell");
  EXPECT_EQ(packages[0].qualifiedName(), "bash");
  EXPECT_EQ(packages[1].qualifiedName(), "libc6:amd64");
}

TEST(LinuxSources, UnitFileTakesTheFirstCommandWithoutItsPrefixes) {
  const UnitFile unit = parseUnitFile(
      "[Unit]\nDescription=OpenBSD Secure Shell server\n[Service]\nExecStartPre=/usr/sbin/sshd -t\n"
      "ExecStart=-/usr/sbin/sshd -D $SSHD_OPTS\nExecStart=/second\nUser=sshd\n[Install]\nDescription=not "
      "this\n");
  EXPECT_EQ(unit.description, "OpenBSD Secure Shell server");
  EXPECT_EQ(unit.execStart, "/usr/sbin/sshd -D $SSHD_OPTS");
  EXPECT_EQ(unit.user, "sshd");
}

TEST(LinuxSources, SoundCardsSharesAndPrinters) {
  const auto cards = parseAsoundCards(
      " 0 [PCH            ]: HDA-Intel - HDA Intel PCH\n                      HDA Intel PCH at 0xf7f10000 "
      "irq 33\n"
      " 1 [Device         ]: USB-Audio - USB Audio Device\n");
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].name, "HDA Intel PCH");
  EXPECT_EQ(cards[1].driver, "USB-Audio");
  EXPECT_EQ(cards[1].index, 1);

  const auto sections = parseIniSections(
      "; comment\n[global]\n workgroup = WG\n[Public Files]\n Path = /srv/pub\n"
      " Max Connections = 5\n");
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[1].name, "Public Files");
  EXPECT_EQ(field(sections[1].values, "max connections"), "5");

  const auto printers = parseCupsPrinters(
      "# Printer configuration file\n<DefaultPrinter Office>\nInfo Office laser\nDeviceURI "
      "ipp://scan:s3cret@printer.example/ipp/print\nState Idle\n</DefaultPrinter>\n<Printer Label>\nState "
      "Stopped\n</Printer>\nStray line\n");
  ASSERT_EQ(printers.size(), 2u);
  EXPECT_TRUE(printers[0].isDefault);
  EXPECT_EQ(field(printers[0].values, "Info"), "Office laser");
  EXPECT_FALSE(printers[1].isDefault);
}

TEST(LinuxSources, DeviceUriLosesItsCredentials) {
  const std::pair<const char*, const char*> cases[] = {
      {"ipp://scan:s3cret@printer.example/ipp/print", "ipp://printer.example/ipp/print"},
      {"smb://user@server/queue", "smb://server/queue"},
      {"socket://192.0.2.5:9100", "socket://192.0.2.5:9100"},
      {"ipp://printer.example/path@with-at", "ipp://printer.example/path@with-at"},
      {"usb://HP/LaserJet?serial=1", "usb://HP/LaserJet?serial=1"},
      {"parallel:/dev/lp0", "parallel:/dev/lp0"},
  };
  for (const auto& [uri, expected] : cases) EXPECT_EQ(withoutUriCredentials(uri), expected) << uri;
}

TEST(LinuxSources, ProcStatSurvivesCommandNamesWithParentheses) {
  const auto s = parseProcStat(
      "1234 (tmux: server) (x)) S 1 1234 1234 0 -1 4194560 100 0 0 0 25 7 0 0 20 0 3 0 4242 1000 10 "
      "18446744073709551615\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, 'S');
  EXPECT_EQ(s->ppid, 1);
  EXPECT_EQ(s->utimeTicks, 25u);
  EXPECT_EQ(s->stimeTicks, 7u);
  EXPECT_EQ(s->priority, 20);
  EXPECT_EQ(s->threads, 3);
  EXPECT_EQ(s->startTicks, 4242u);
  EXPECT_FALSE(parseProcStat("1234 (cut short) S 1 2"));
  EXPECT_FALSE(parseProcStat(""));
}

// A SMBIOS type 17 structure: formatted area of 0x28 bytes and its strings.
std::string memoryDevice(int size, std::uint32_t extendedMB = 0) {
  std::string raw(0x28, '\0');
  raw[0] = 17;
  raw[1] = 0x28;
  raw[0x08] = 64;  // total width
  raw[0x0A] = 64;  // data width
  raw[0x0C] = static_cast<char>(size & 0xff);
  raw[0x0D] = static_cast<char>(size >> 8);
  raw[0x0E] = 0x09;  // DIMM
  raw[0x10] = 1;     // "DIMM A1"
  raw[0x11] = 2;     // "BANK 0"
  raw[0x12] = 0x1A;  // DDR4
  raw[0x15] = static_cast<char>(3200 & 0xff);
  raw[0x16] = static_cast<char>(3200 >> 8);
  raw[0x17] = 3;  // manufacturer
  raw[0x18] = 0;  // no serial
  raw[0x1A] = 4;  // part number
  for (int i = 0; i < 4; ++i) raw[0x1C + i] = static_cast<char>(extendedMB >> (8 * i));
  raw += std::string("DIMM A1\0BANK 0\0Samsung\0M471A1K43DB1-CWE   \0\0", 44);
  return raw;
}

TEST(LinuxSources, SmbiosMemoryDevice) {
  const auto d = parseSmbiosMemoryDevice(memoryDevice(8192));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->capacityBytes, 8192ull << 20);
  EXPECT_EQ(d->deviceLocator, "DIMM A1");
  EXPECT_EQ(d->bankLocator, "BANK 0");
  EXPECT_EQ(d->manufacturer, "Samsung");
  EXPECT_EQ(d->partNumber, "M471A1K43DB1-CWE");
  EXPECT_EQ(d->serialNumber, "");
  EXPECT_EQ(d->speed, 3200);

  EXPECT_EQ(parseSmbiosMemoryDevice(memoryDevice(0x7FFF, 65536))->capacityBytes, 65536ull << 20);  // extended
  EXPECT_EQ(parseSmbiosMemoryDevice(memoryDevice(0x8000 | 512))->capacityBytes, 512ull << 10);     // in kB
  EXPECT_EQ(parseSmbiosMemoryDevice(memoryDevice(0))->capacityBytes, std::nullopt);  // empty slot
  EXPECT_FALSE(parseSmbiosMemoryDevice(memoryDevice(8192).substr(0, 0x10)));
  std::string otherType = memoryDevice(8192);
  otherType[0] = 16;
  EXPECT_FALSE(parseSmbiosMemoryDevice(otherType));
  std::string lyingLength = memoryDevice(8192).substr(0, 0x20);
  lyingLength[1] = static_cast<char>(0xF0);
  EXPECT_FALSE(parseSmbiosMemoryDevice(lyingLength));
}

TEST(LinuxSources, PosixTimeZoneRules) {
  const auto cet = parsePosixTimeZone("CET-1CEST,M3.5.0,M10.5.0/3");
  ASSERT_TRUE(cet);
  EXPECT_EQ(cet->standardName, "CET");
  EXPECT_EQ(cet->daylightName, "CEST");
  EXPECT_EQ(cet->bias, -60);
  ASSERT_TRUE(cet->daylightStart && cet->standardStart);
  EXPECT_EQ(cet->daylightStart->month, 3);
  EXPECT_EQ(cet->daylightStart->week, 5);
  EXPECT_EQ(cet->daylightStart->hour, 2);
  EXPECT_EQ(cet->standardStart->hour, 3);

  const auto india = parsePosixTimeZone("IST-5:30");
  ASSERT_TRUE(india);
  EXPECT_EQ(india->bias, -330);
  EXPECT_EQ(india->daylightName, "");
  EXPECT_FALSE(india->daylightStart);

  const auto numeric = parsePosixTimeZone("<-03>3");
  ASSERT_TRUE(numeric);
  EXPECT_EQ(numeric->standardName, "-03");
  EXPECT_EQ(numeric->bias, 180);

  EXPECT_FALSE(parsePosixTimeZone(""));
  // An offset out of range is no offset (and no arithmetic on it overflows).
  for (const char* bad : {"CET-4444444444444444444CEST", "CET-25", "CET-1:60", "CET-123"})
    EXPECT_FALSE(parsePosixTimeZone(bad)) << bad;
  const char tzif[] = "TZif2\0\0\nCET-1CEST,M3.5.0,M10.5.0/3\n";
  EXPECT_EQ(tzifFooter(std::string(tzif, sizeof tzif - 1)), "CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(tzifFooter("TZif"), "");
}

TEST(LinuxSources, ProcStatLoadavgAndKernelCommandLine) {
  const SystemStat stat = parseSystemStat(
      "cpu  10 0 5 100 0 0 0 0 0 0\nintr 1 2 3\nctxt 99\nbtime 1700000000\nprocesses 500\n"
      "procs_running 3\nprocs_blocked 0\n");
  EXPECT_EQ(stat.bootTime, 1700000000);
  EXPECT_EQ(stat.procsRunning, 3);
  // Only whole lines count: "btime" inside another line is no boot time.
  const SystemStat none = parseSystemStat("softirq 1 btime 5\nxprocs_running 9\n");
  EXPECT_EQ(none.bootTime, std::nullopt);
  EXPECT_EQ(none.procsRunning, std::nullopt);

  EXPECT_EQ(loadavgEntities("0.10 0.20 0.30 2/345 6789\n"), 345);
  EXPECT_EQ(loadavgEntities("0.10 0.20 0.30"), std::nullopt);

  EXPECT_EQ(kernelRootDevice("BOOT_IMAGE=/vmlinuz root=UUID=0b1c ro quiet"), "UUID=0b1c");
  EXPECT_EQ(kernelRootDevice("root=/dev/sda1 root=/dev/vda2"), "/dev/vda2");  // the last one counts
  EXPECT_EQ(kernelRootDevice("ro quiet noroot=/dev/sda1"), std::nullopt);
}

// The resolver's own rule (resolv.conf(5)): "domain" and "search" set the local domain, the last one
// wins, "search" gives its first name.
TEST(LinuxSources, ResolvConfDomain) {
  const struct {
    const char* text;
    std::optional<std::string> domain;
  } cases[] = {
      {"domain corp.example\n", "corp.example"},
      {"search a.example b.example\n", "a.example"},
      {"domain corp.example\nsearch a.example b.example\n", "a.example"},
      {"search a.example\ndomain corp.example\n", "corp.example"},
      {"search a.example\nsearch b.example\n", "b.example"},
      {"domain\tcorp.example  # comment\r\n", "corp.example"},
      {"domain corp.example\ndomain\nsearch   \n", "corp.example"},  // lines naming nothing set nothing
      {"domain corp.example\nsearch .\n", std::nullopt},             // the root domain
      {"  domain corp.example\n#domain x.example\ndomainx y.example\n", std::nullopt},
      {"nameserver 192.0.2.53\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolvConfDomain(c.text), c.domain) << c.text;
  EXPECT_EQ(
      resolvConfNameServers("nameserver 192.0.2.53\n# nameserver 192.0.2.1\nnameserver\t2001:db8::53 x\n"
                            "nameserver\nnameservers 192.0.2.9\n"),
      (std::vector<std::string>{"192.0.2.53", "2001:db8::53"}));
}

TEST(LinuxSources, WmiDateTimes) {
  std::tm t{};
  t.tm_year = 124;
  t.tm_mon = 0;
  t.tm_mday = 15;
  t.tm_hour = 10;
  t.tm_min = 30;
  t.tm_sec = 5;
  EXPECT_EQ(wmiDateTime(t, 3600), "20240115103005.000000+060");
  EXPECT_EQ(wmiDateTime(t, -3 * 3600 - 1800, 250000), "20240115103005.250000-210");
  EXPECT_EQ(biosDateToWmi("03/27/2023"), "20230327000000.000000+000");
  EXPECT_EQ(biosDateToWmi("12/01/99"), "19991201000000.000000+000");
  EXPECT_EQ(biosDateToWmi("2023-03-27"), std::nullopt);
  EXPECT_EQ(biosDateToWmi("13/01/2023"), std::nullopt);
}

}  // namespace
}  // namespace kn::linuxsrc

namespace kn::linuxsrc {
namespace {

TEST(LinuxSources, PciVendorNamesFromTheListThenBuiltIn) {
  const std::string ids =
      "# 1af4  not a vendor\n1AF4  Listed Name\n\t1af4  a device line\n8086  Intel Corporation\n";
  EXPECT_EQ(pciVendorName(ids, "1af4"), "Listed Name");
  EXPECT_EQ(pciVendorName(ids, "8086"), "Intel Corporation");
  EXPECT_EQ(pciVendorName("", "1AF4"), "Red Hat, Inc.");
  EXPECT_EQ(pciVendorName(ids, "fffe"), std::nullopt);
  EXPECT_EQ(pciVendorName(ids, "1af"), std::nullopt);
}

TEST(LinuxSources, PreciseOsVersionRefinesOnlyItsOwnRelease) {
  const struct {
    const char *id, *debian, *expected;
  } cases[] = {{"12", "12.11\n", "12.11"},
               {"12", "12", "12"},
               {"22.04", "bookworm/sid", "22.04"},
               {"12", "13.1", "12"},
               {"1", "12.4", "1"},
               {"", "12.4", ""},
               {"12", "", "12"}};
  for (const auto& c : cases)
    EXPECT_EQ(preciseOsVersion(c.id, c.debian), c.expected) << c.id << " " << c.debian;
}

TEST(LinuxSources, ListUnitsLinesWithAndWithoutTheFailureMark) {
  const auto units = parseListUnits(
      "a.service loaded active running The A service\n"
      "\xE2\x97\x8F b.service loaded failed failed B\n"
      "c.socket loaded active listening C\n"
      "short.service loaded\n"
      "d.service loaded inactive dead\n");
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0].name, "a.service");
  EXPECT_EQ(units[0].description, "The A service");
  EXPECT_EQ(units[1].name, "b.service");
  EXPECT_EQ(units[1].active, "failed");
  EXPECT_EQ(units[2].sub, "dead");
  EXPECT_EQ(units[2].description, "");
}

}  // namespace
}  // namespace kn::linuxsrc
