#!/usr/bin/perl
# Writes a MaxMind database from a JSON list of {"network": "...", "data": {...}} records.
# Usage: write_mmdb.pl <out.mmdb> <database type> <records.json>
use strict;
use warnings;
use JSON::PP;
use MaxMind::DB::Writer::Tree;

my ($out, $type, $json) = @ARGV;
die "usage: $0 <out.mmdb> <database type> <records.json>\n" unless defined $json;
open(my $in, '<', $json) or die "cannot read $json: $!\n";
my $records = decode_json(do { local $/; <$in> });
close($in);
my %types = (
  city => 'map', continent => 'map', country => 'map', location => 'map',
  subdivisions => ['array', 'map'], names => 'map',
  geoname_id => 'uint32', latitude => 'double', longitude => 'double',
  autonomous_system_number => 'uint32', autonomous_system_organization => 'utf8_string',
);
my $tree = MaxMind::DB::Writer::Tree->new(
  ip_version => 6,
  record_size => 28,
  database_type => $type,
  languages => ['en', 'de'],
  description => { en => 'corvane-router example database' },
  map_key_type_callback => sub { $types{$_[0]} // 'utf8_string' },
  # Keep loopback and the documentation ranges: the example's clients live there.
  remove_reserved_networks => 0,
  alias_ipv6_to_ipv4 => 1,
);
for my $r (@$records) {
  $tree->insert_network($r->{network}, $r->{data});
}
open(my $fh, '>:raw', $out) or die "cannot write $out: $!\n";
$tree->write_tree($fh);
close($fh) or die "cannot close $out: $!\n";
