#!/bin/sh
# Every link between the guides leads somewhere: a relative link in
# README.md or docs/*.md names a file of the repository and, after a #, a
# heading of that file (as GitHub makes anchors of headings).
set -eu
PKG_ROOT=$(cd "$(dirname "$0")/../.." && pwd)
cd "$PKG_ROOT"
perl -e '
    use strict;
    use File::Basename;
    sub anchors {
        my ($file) = @_;
        my %a;
        open(my $in, "<", $file) or return undef;
        my $fence = 0;
        while (<$in>) {
            $fence = !$fence if /^\s*```/;
            next if $fence || !/^#+\s+(.*?)\s*$/;
            my $slug = lc $1;
            $slug =~ s/[^\w\- ]//g;
            $slug =~ s/ /-/g;
            $a{$slug} = 1;
        }
        return \%a;
    }
    my $bad = 0;
    my $count = 0;
    foreach my $file (@ARGV) {
        open(my $in, "<", $file) or die "$file: $!";
        my $fence = 0;
        while (my $line = <$in>) {
            my $n = $.;
            $fence = !$fence if $line =~ /^\s*```/;
            next if $fence;
            while ($line =~ /\]\(([^)\s]+)\)/g) {
                my $target = $1;
                next if $target =~ m{^[a-z]+:};
                $count++;
                my ($path, $anchor) = split /#/, $target, 2;
                $path = $path eq "" ? $file : dirname($file) . "/" . $path;
                if (! -e $path) { print "$file:$n: no file $path\n"; $bad++; next; }
                next unless defined $anchor;
                my $a = anchors($path);
                unless ($a && $a->{$anchor}) { print "$file:$n: no heading #$anchor in $path\n"; $bad++; }
            }
        }
    }
    print "links: $count between the guides, $bad broken\n";
    exit($bad ? 1 : 0);
' README.md docs/*.md
