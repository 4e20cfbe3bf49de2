# Requests/s and p99 latency against the number of closed-loop clients, the
# library beside the raw server, from bench_load's load.dat.
#   gnuplot -e "data='bench/results/load.dat'; out='docs/performance.png'; subtitle='...'" bench/plot.gp

if (!exists("data")) data = 'bench/results/load.dat'
if (!exists("out")) out = 'docs/performance.png'
if (!exists("subtitle")) subtitle = ''

set terminal pngcairo size 1280,560 enhanced font 'DejaVu Sans,11'
set output out
set multiplot layout 1,2 title "POST move, closed-loop clients on 127.0.0.1 (medians over repetitions)\n{/*0.8 ".subtitle."}"

set logscale x 2
set xrange [0.7:800]
set xlabel 'clients (K)'
set xtics (1, 8, 64, 512)
set grid xtics ytics
set style data linespoints

set title 'Throughput'
set key bottom right
set ylabel 'requests/s'
set yrange [0:*]
set format y '%.0s%c'
plot data using 1:3 title 'raw thread-per-connection server' lw 2 pt 7 lc rgb '#777777', \
     data using 1:2 title 'kestrelvaunty' lw 2 pt 5 lc rgb '#1f77b4'

set title 'p99 latency'
set key top left
set ylabel 'p99 latency (µs)'
set logscale y 10
set yrange [*:*]
set format y '%g'
plot data using 1:7 title 'raw thread-per-connection server' lw 2 pt 7 lc rgb '#777777', \
     data using 1:6 title 'kestrelvaunty' lw 2 pt 5 lc rgb '#1f77b4'

unset multiplot
